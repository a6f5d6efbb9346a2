#pragma once
// The credentials of the servers a run logs in to, judged before any
// connection is made.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/netrc.h"
#include "run/run_options.h"

// Fills the password of each server that options' mode talks to whose URL
// names a user but no password from the password command (see
// driver/password_command.h; nullopt or empty: none). Returns one message
// per server for which the command gave none ("<program>: password command
// for USER at HOST failed with status 1; not logging in"), or one for a
// command that cannot be split into words; the run must then not log in.
std::vector<std::string> applyPasswordCommand(
    const std::optional<std::string>& command, RunOptions* options);

// Why the run must not log in, one message per server for the status log
// ("<program>: ..."), for the servers that options' mode talks to:
// - a user name or password holding CR, LF or NUL, which would end a
//   protocol command and begin another one (the value is never shown);
// - no password, where one was to come from a netrc that was refused
//   (*refusal, from applyNetrc): a POP3 server always needs one, an SMTP
//   gateway or NNTP server when its URL names a user (or, for the gateway,
//   asks for a token login);
// - no user name from the URL or the netrc for a POP3 server or a token
//   login (";auth="), whose login would have none; a token login without
//   a token (the password) from the URL, the password command or the
//   netrc.
// An empty list means every server may be contacted.
std::vector<std::string> credentialProblems(
    const RunOptions& options, const std::optional<NetrcRefusal>& refusal);

// text with each CR, LF and NUL as "?", so that it stays on one log line.
std::string printableOnOneLine(std::string_view text);

// ";auth=<mechanism>" (lower case) for url's token login, else "".
std::string loginMechanismText(const ServerUrl& url);
