#include "mail/pop3_login.h"

// How it works: the steps of a login are single session calls; after each
// one that failed, the session's errorText() is logged before the session
// is ended, so the status log reads in the order things happened (the
// reason first, then the clean-up's report).
//
// Deliberate behaviour that looks odd:
// - Only the first connection attempt of the run logs its outcome; later
//   attempts (the APOP fallback, -D reconnections) are reported by their
//   callers.
// - A refused APOP is never final: the sequence waits, closes, waits again
//   and logs in with USER/PASS on a new connection, because some servers
//   offer a time stamp without supporting APOP for every account.

#include <cerrno>
#include <cstdarg>

#include "base/format.h"
#include "base/program.h"
#include "packet/report_writer.h"

namespace {

// Logs to the run's status log, echoed, and keeps errno: a failing console
// or report write must not replace the code of the failed command, which
// the clean-up after it reports.
void logKeepingError(const char* format, ...) PRINTF_FORMAT(1, 2);
void logKeepingError(const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  report().logLineV(true, format, args);
  va_end(args);
  errno = error;
}

enum class LoginResult { LoggedIn, Failed, RetryWithoutApop };

// openOnce's result when APOP was refused and USER/PASS should follow.
constexpr int kRetryWithoutApop = -2;

// Connects and reads the greeting into *greeting (its reply text). False,
// with the session closed, if that failed.
bool connectAndGreet(Pop3Session* session, const char* host, int port,
                     std::string* greeting) {
  Pop3RunFlags& flags = *session->settings().flags;
  const char* shownHost = host != nullptr ? host : "(null)";
  const bool isFirst = flags.isFirstConnect;
  flags.isFirstConnect = false;
  if (!session->connect(host, port)) {
    if (!session->tlsErrorText().empty())
      logKeepingError("%s: %s\n", programName(),
                      session->tlsErrorText().c_str());
    if (isFirst) logPop3Error(*session);
    return false;
  }
  if (isFirst)
    logKeepingError("%s: connected to pop3 server %s\n", programName(),
                    shownHost);
  if (session->greet(greeting)) return true;
  logPop3Error(*session);
  return false;
}

// Logs the failure of a login command and ends the session.
LoginResult failLogin(Pop3Session* session, Pop3Status status) {
  logPop3Error(*session);
  endPop3Session(session, status);
  return LoginResult::Failed;
}

// Logs in with AUTH, APOP or USER/PASS; on failure the session is closed.
LoginResult logIn(Pop3Session* session, const std::string& greeting,
                  const std::optional<std::string>& user,
                  const std::optional<std::string>& password, bool useApop) {
  const Pop3Settings& settings = session->settings();
  if (settings.bearer) {
    const Pop3Status status = session->authenticate(
        *settings.bearer, user.value_or(""), password.value_or(""));
    if (status == Pop3Status::Ok) return LoginResult::LoggedIn;
    return failLogin(session, status);
  }
  const std::optional<std::string> timeStamp = findApopTimeStamp(greeting);
  const bool isApop = useApop && user && password && timeStamp &&
                      timeStamp->size() + password->size() <= kMaxApopTextChars;
  if (!isApop) {
    const Pop3Status status = session->userPass(user, password);
    if (status == Pop3Status::Ok) return LoginResult::LoggedIn;
    return failLogin(session, status);
  }
  const Pop3Status status = session->apop(*user, *password, *timeStamp);
  if (status == Pop3Status::Ok) {
    logKeepingError("%s: APOP autentication succeeded\n", programName());
    return LoginResult::LoggedIn;
  }
  logPop3Error(*session);
  logKeepingError("%s: APOP autentication failed, retrying without\n",
                  programName());
  logKeepingError("%s: Disable APOP detection with -Y\n", programName());
  settings.sleep(kApopRetryPauseSeconds);
  endPop3Session(session, status);
  settings.sleep(kApopRetryPauseSeconds);
  return LoginResult::RetryWithoutApop;
}

// STAT after the login; the first successful one of the run logs the count.
int askCount(Pop3Session* session, bool showSize) {
  int count = 0;
  long size = 0;
  const Pop3Status status = session->stat(&count, &size);
  if (status != Pop3Status::Ok) {
    logPop3Error(*session);
    endPop3Session(session, status);
    return -1;
  }
  Pop3RunFlags& flags = *session->settings().flags;
  if (flags.isFirstStat) {
    logKeepingError("%s: you have %d mail message%s\n", programName(), count,
                    count == 1 ? "" : "s");
    if (showSize)
      logKeepingError("%s: total message size: %ld bytes\n", programName(),
                      size);
  }
  flags.isFirstStat = false;
  return count;
}

// One login attempt on a fresh connection; see openMailbox. Returns the
// count, -1 on failure (session closed), or kRetryWithoutApop.
int openOnce(Pop3Session* session, const char* host,
             const std::optional<std::string>& user,
             const std::optional<std::string>& password, int port,
             bool showSize, bool useApop) {
  std::string greeting;
  if (!connectAndGreet(session, host, port, &greeting)) return -1;
  const LoginResult login = logIn(session, greeting, user, password, useApop);
  if (login != LoginResult::LoggedIn)
    return login == LoginResult::RetryWithoutApop ? kRetryWithoutApop : -1;
  return askCount(session, showSize);
}

}  // namespace

int openMailbox(Pop3Session* session, const char* host,
                const std::optional<std::string>& user,
                const std::optional<std::string>& password, int port,
                bool showSize) {
  bool useApop = session->settings().useApop;
  for (;;) {
    const int result =
        openOnce(session, host, user, password, port, showSize, useApop);
    if (result != kRetryWithoutApop) return result;
    // APOP is given up for the rest of this call only.
    useApop = false;
  }
}

void logPop3Error(const Pop3Session& session) {
  logKeepingError("%s: %s\n", programName(), session.errorText().c_str());
}

void endPop3Session(Pop3Session* session, Pop3Status status) {
  session->cleanUp(status);  // keeps errno
  if (status != Pop3Status::NoReply) return;
  const int error = errno;
  report().errorLine("doPOP3: cleanUp: %s\n", systemErrorText(error).c_str());
  errno = error;
}
