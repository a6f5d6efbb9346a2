#pragma once
// The send run: reads REPLIES in the packet directory (the current
// directory) and sends every reply it lists, mail to the SMTP gateway or
// the MAILER command, news to the news servers or the POSTER command.
// Every confirmed delivery goes into the progress record (replies.sent) at
// once, and what it holds is never sent again. Message files that went out
// completely are deleted at once; at the end REPLIES is rewritten to list
// only what is still to send, and deleted when nothing is (with -r
// nothing is recorded, deleted or rewritten). Main thread only.

#include <optional>
#include <string>

#include "run/run_options.h"

// The outside commands of a send run: MAILER and POSTER as the environment
// holds them at its start (nullopt when unset).
struct ReplyCommands {
  std::optional<std::string> mailer;
  std::optional<std::string> poster;
};

// Send mode: sends the REPLIES packet with the transmission strategy (-S;
// 0 pushes news with IHAVE, any other value posts it). Reads MAILER and
// POSTER and the run's options. True when every reply was sent, and when
// there is no REPLIES file at all (nothing to send); false when REPLIES or
// the record cannot be read, and when a line is malformed, unsupported or
// its reply failed.
[[nodiscard]] bool sendReplies(int strategy);

// sendReplies with explicit settings (tests): MAILER is used only without
// an smtp host, POSTER only without a news destination.
[[nodiscard]] bool sendRepliesWith(const RunOptions& options, int strategy,
                                   const ReplyCommands& environment);
