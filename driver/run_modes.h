#pragma once
// The four run modes of kelpie and how their results make the exit code.
//
//   receive  doPOP3 if mail is wanted; then sumNews (-u) or getNews if news
//            is wanted, also when the mail part failed. 1 if any failed.
//   send     sendReplies. 1 on failure.
//   catchUp  catchupNews. 1 on failure.
//   query    getMailStatus gives 3 on error, 4 when mail waits; then
//            getNewsStatus gives 9 on error, 16 when articles wait; the sum
//            (0, 3, 4, 9, 12, 13, 16, 19, 20). An odd code marks an error.

#include <optional>

#include "run/run_options.h"

// The operations the modes call; tests put fakes in.
struct ModeOperations {
  bool (*doPOP3)(const ServerUrl& pop3);
  int (*getMailStatus)(const ServerUrl& pop3);
  bool (*getNews)(int strategy);
  bool (*sumNews)();
  bool (*catchupNews)(int keep);
  int (*getNewsStatus)();
  bool (*sendReplies)(int strategy);
};

// Query mode's exit code from the two results (nullopt: not asked).
int queryExitCode(std::optional<int> mailStatus, std::optional<int> newsStatus);

// Runs the mode of options with operations. Returns the exit code.
int runMode(const RunOptions& options, const ModeOperations& operations);
