#pragma once
// The POP3 login sequence of a run and the log lines of its sessions: a
// Pop3Session only returns its status and errorText(); the functions here,
// called by the mail download and the mailbox query, write what a user
// sees into the status log of the run (report()), echoed on standard
// output, and "doPOP3: cleanUp: <reason>" on standard error. The progress
// lines of a login ("connected to pop3 server <host>", "you have <n> mail
// messages", the APOP lines) are written here too, in the order the steps
// happen. Main thread only.

#include <optional>
#include <string>

#include "mail/pop3_session.h"

// Connects to host (port -1: the service's port), reads the greeting,
// logs in (AUTH with the session's bearer mechanism and the password as
// its token; else APOP when offered and allowed and both user and password
// are given, else USER/PASS; a refused APOP retries with USER/PASS on a
// new connection after 2 x kApopRetryPauseSeconds) and asks STAT. Only the
// first connection attempt of the run (the session's run flags) logs its
// outcome; only the first successful STAT logs the count ("<program>: you
// have <n> mail message(s)"), and with showSize the mailbox size. Returns
// the number of messages (0 or more), or -1 on any failure (logged), with
// the session closed.
int openMailbox(Pop3Session* session, const char* host,
                const std::optional<std::string>& user,
                const std::optional<std::string>& password, int port,
                bool showSize);

// Logs "<program>: <session's errorText>"; keeps errno.
void logPop3Error(const Pop3Session& session);

// Ends the session after a failure (Pop3Session::cleanUp); for NoReply
// also writes the system error text as "doPOP3: cleanUp: <text>" to
// standard error and the status log. Keeps errno.
void endPop3Session(Pop3Session* session, Pop3Status status);
