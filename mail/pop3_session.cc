#include "mail/pop3_session.h"

// How it works: every command is one formatted line followed by one status
// line (RFC 1939 section 3), exchanged through the shared reply engine
// (base/reply_engine.h); the status line is judged by judgeStatusLine,
// which tests can feed directly. A retrieved message is a dot-ended block
// (RFC 1939 section 3, "byte-stuffing"), read with the shared block reader
// of base/reply_lines.h. APOP (RFC 1939 section 7) is MD5 over the
// greeting's time stamp and the password, through OpenSSL's EVP interface.
// A token login is AUTH (RFC 5034) with a bearer mechanism of
// base/sasl_bearer.h.
//
// What went wrong is set in one place, setError, as text without the
// program name; the callers (mail/pop3_login.h) write the log lines.

#include <openssl/evp.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/ascii.h"
#include "base/console.h"
#include "base/file_stream.h"
#include "base/format.h"
#include "base/header_line.h"
#include "base/program.h"
#include "base/reply_lines.h"
#include "base/scan.h"
#include "base/thread.h"
#include "packet/report_writer.h"

namespace {

constexpr const char* kNoAnswer = "no answer";

// A read that failed because the server closed the connection in order
// leaves no system error code; the clean-up report then names the close
// instead of whatever code an earlier call left. Requires: errno cleared
// before the read.
void markEndOfConnection() {
  if (errno == 0) errno = ECONNRESET;
}

void sleepSeconds(int seconds) { sleepMilliseconds(seconds * 1000); }

// Logs to the run's status log (echoed with echo) and keeps errno: a
// failing console or report write must not replace the code of the failed
// command, which the clean-up after it reports.
void logKeepingError(bool echo, const char* format, ...) PRINTF_FORMAT(2, 3);
void logKeepingError(bool echo, const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  report().logLineV(echo, format, args);
  va_end(args);
  errno = error;
}

// The value shown by the transfer progress: kilobytes moved by every
// connection of the process.
unsigned long transferredKilobytes() {
  return (LineSocket::totalReceived() + LineSocket::totalSent()) / 1000;
}

}  // namespace

Pop3Status judgeStatusLine(std::string_view line, std::string* text) {
  std::string ignored;
  if (text == nullptr) text = &ignored;
  text->clear();
  if (line.empty() || (line[0] != '+' && line[0] != '-'))
    return Pop3Status::BadReply;
  std::size_t end = 1;
  while (end < line.size() && isAsciiLetter(line[end])) ++end;
  // The one character after the status word separates it from the text.
  if (end < line.size()) text->assign(line.substr(end + 1));
  const std::string_view word = line.substr(0, end);
  if (word == "+OK") return Pop3Status::Ok;
  if (word == "-ERR") return Pop3Status::ErrReply;
  return Pop3Status::BadReply;
}

bool hasCapability(const std::vector<std::string>& capabilities,
                   std::string_view word) {
  for (const std::string& line : capabilities) {
    const std::string_view first =
        std::string_view(line).substr(0, line.find(' '));
    if (equalsIgnoringAsciiCase(first, word)) return true;
  }
  return false;
}

std::optional<std::string> findApopTimeStamp(std::string_view greetingText) {
  const std::size_t open = greetingText.find('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = greetingText.find('>', open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(greetingText.substr(open, close - open + 1));
}

std::string apopDigest(std::string_view timeStamp, std::string_view password) {
  std::string input(timeStamp);
  input.append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_md5(),
                 nullptr) != 1) {
    return std::string();
  }
  return lowerHex(
      std::string_view(reinterpret_cast<char*>(digest), digestLength));
}

bool parseStatText(std::string_view text, int* count, long* size) {
  int scannedCount = 0;
  long scannedSize = 0;
  if (scanText(text, "%d %ld", &scannedCount, &scannedSize) != 2) return false;
  // A negative count is no mailbox size at all; taking it would turn the
  // reply into the failure result of the login (mail/pop3_login.h).
  if (scannedCount < 0) return false;
  *count = scannedCount;
  *size = scannedSize;
  return true;
}

namespace {
// The run's flags: process-wide, used by the main thread only.
Pop3RunFlags runFlags;
}  // namespace

Pop3RunFlags& pop3RunFlags() { return runFlags; }

Pop3Session::Pop3Session(Pop3Settings settings)
    : settings_(std::move(settings)) {
  if (settings_.flags == nullptr) settings_.flags = &pop3RunFlags();
  if (!settings_.sleep) settings_.sleep = sleepSeconds;
}

void Pop3Session::setError(const char* format, ...) {
  const int error = errno;  // the clean-up after a failure reports it
  va_list args;
  va_start(args, format);
  errorText_ = formatLimitedV(format, args);
  va_end(args);
  if (errorText_.size() > kMaxPop3ErrorChars)
    errorText_.resize(kMaxPop3ErrorChars);
  errno = error;
}

Pop3Status Pop3Session::readStatus(std::string* text) {
  errno = 0;
  if (!engine_.readStatus(&lastAnswer_, kMaxPop3LineChars)) {
    markEndOfConnection();
    lastAnswer_ = kNoAnswer;
    if (text != nullptr) text->clear();
    return Pop3Status::NoReply;
  }
  return judgeStatusLine(lastAnswer_, text);
}

Pop3Status Pop3Session::command(std::string* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = formatLimitedV(format, args);
  va_end(args);
  if (!engine_.send(line)) {
    lastAnswer_ = kNoAnswer;
    if (text != nullptr) text->clear();
    return Pop3Status::NoReply;
  }
  return readStatus(text);
}

Pop3Status Pop3Session::userPass(const std::optional<std::string>& user,
                                 const std::optional<std::string>& password) {
  std::string text;
  const char* refused = "USER";
  Pop3Status status = command(&text, "USER %s", user ? user->c_str() : "");
  if (status == Pop3Status::Ok) {
    refused = "PASS";
    status = command(&text, "PASS %s", password ? password->c_str() : "");
  }
  setLoginError(status, refused, text);
  return status;
}

Pop3Status Pop3Session::apop(std::string_view user, std::string_view password,
                             std::string_view timeStamp) {
  const std::string digest = apopDigest(timeStamp, password);
  const std::string userText(user);
  std::string text;
  const Pop3Status status =
      command(&text, "APOP %s %s", userText.c_str(), digest.c_str());
  setLoginError(status, "APOP", text);
  return status;
}

namespace {

// A server's challenge inside AUTH: "+", a blank and base64 (maybe none).
bool isChallenge(std::string_view line) {
  return line == "+" || line.starts_with("+ ");
}

}  // namespace

Pop3Status Pop3Session::exchange(std::string_view line,
                                 std::string_view traceText) {
  if (!engine_.send(line, traceText)) {
    lastAnswer_ = kNoAnswer;
    return Pop3Status::NoReply;
  }
  return readStatus(nullptr);
}

Pop3Status Pop3Session::authenticate(BearerMechanism mechanism,
                                     std::string_view user,
                                     std::string_view token) {
  const std::string host = socket_.host();
  if (!maySendSecretOver(socket_)) {
    setError(
        "pop3 server %s is reached without TLS; the token is not sent "
        "without TLS",
        host.c_str());
    return Pop3Status::ErrReply;
  }
  const std::string command =
      std::string("AUTH ") + bearerMechanismName(mechanism);
  const std::string response =
      base64Encode(bearerInitialResponse(mechanism, user, token));
  const std::string hidden = command + " *";  // what a trace may show
  Pop3Status status;
  if (command.size() + 1 + response.size() + 2 <= kMaxPop3AuthCommandChars) {
    status = exchange(command + " " + response, hidden);
  } else {
    status = exchange(command, command);
    if (isChallenge(lastAnswer_)) status = exchange(response, "*");
  }
  // An error challenge carries the server's reason in JSON; the answer the
  // mechanism asks for lets the server end the exchange with its failure.
  if (isChallenge(lastAnswer_)) {
    const std::string answer = base64Encode(bearerErrorAnswer(mechanism));
    status = exchange(answer, answer);
  }
  if (isChallenge(lastAnswer_)) status = exchange("*", "*");  // cancel
  if (status == Pop3Status::NoReply) {
    setAnswerError("AUTH");
  } else if (status != Pop3Status::Ok) {
    setError("pop3 server %s refused the token of %s: %s", host.c_str(),
             std::string(user).c_str(), lastAnswer_.c_str());
  }
  return status;
}

Pop3Status Pop3Session::stat(int* count, long* size) {
  std::string text;
  const Pop3Status status = command(&text, "STAT");
  if (status != Pop3Status::Ok) {
    setAnswerError("STAT");
    return status;
  }
  if (!parseStatText(text, count, size)) {
    setError("bad STAT reply: %s", text.c_str());
    return Pop3Status::BadReply;
  }
  return Pop3Status::Ok;
}

Pop3Status Pop3Session::simpleCommand(const char* word, int number) {
  std::string text;
  const Pop3Status status = command(&text, "%s %d", word, number);
  if (status != Pop3Status::Ok)
    setAnswerError(formatString("%s %d", word, number).c_str());
  return status;
}

Pop3Status Pop3Session::retr(int number) {
  return simpleCommand("RETR", number);
}

Pop3Status Pop3Session::dele(int number) {
  // Counted as sent even if the reply never comes: the server may have
  // marked the message, so a later QUIT must find the packet on disk.
  hasSentDele_ = true;
  return simpleCommand("DELE", number);
}

bool Pop3Session::sendOnly(const char* word, int number) {
  if (std::string_view(word) == "DELE") hasSentDele_ = true;  // as dele()
  if (engine_.send(formatString("%s %d", word, number))) return true;
  lastAnswer_ = kNoAnswer;
  return false;
}

Pop3Status Pop3Session::readAnswer(const char* word, int number) {
  std::string text;
  const Pop3Status status = readStatus(&text);
  if (status != Pop3Status::Ok)
    setAnswerError(formatString("%s %d", word, number).c_str());
  return status;
}

Pop3Status Pop3Session::capa(std::vector<std::string>* capabilities) {
  capabilities->clear();
  std::string text;
  const Pop3Status status = command(&text, "CAPA");
  if (status != Pop3Status::Ok) return status;
  const ReplyBound bound{kMaxCapaLines, kMaxCapaBytes};
  errno = 0;
  if (engine_.readBlock(kMaxPop3LineChars, bound, capabilities) !=
      ReplyRead::Answered) {
    // Ended, or too long to be a capability list: out of step either way.
    capabilities->clear();
    markEndOfConnection();
    lastAnswer_ = kNoAnswer;
    return Pop3Status::NoReply;
  }
  return Pop3Status::Ok;
}

Pop3Status Pop3Session::quit() {
  if (hasSentDele_ && settings_.commitGuard && !settings_.commitGuard()) {
    // Without QUIT the server keeps every message of this session.
    lastAnswer_ = "not sent";
    return Pop3Status::NoReply;
  }
  std::string text;
  const Pop3Status status = command(&text, "QUIT");
  hasSentDele_ = false;
  return status;
}

int Pop3Session::receiveMessage(MemoryStream* stream) {
  (void)stream->cut(0);  // a memory stream: cannot fail
  bool isInHeader = true;
  bool isFirstAddressLine = true;
  long lastShown = -1;
  std::string view;
  for (;;) {
    errno = 0;
    const long lineStart = stream->tell();
    const BlockLine kind = copyBlockLine(
        &socket_, stream, isInHeader ? &view : nullptr, kMaxPop3LineChars);
    if (kind == BlockLine::Broken) {
      markEndOfConnection();
      return kMessageBroken;
    }
    if (kind == BlockLine::Unstored) return kMessageUnstored;
    if (kind == BlockLine::End) return kMessageComplete;
    if (stream->tell() - lineStart == 1) isInHeader = false;  // empty line
    if (isInHeader &&
        (isHeaderLine(view, "From") || isHeaderLine(view, "To"))) {
      logKeepingError(false, "%s: %s%s\n", programName(),
                      isFirstAddressLine ? "" : "  ", view.c_str());
      isFirstAddressLine = false;
      lastShown = -1;
    }
    const long shown = static_cast<long>(transferredKilobytes());
    if (shown != lastShown) {
      // Eight characters and eight backspaces: the next output overwrites.
      printProgressToConsole("(%05ldk)\b\b\b\b\b\b\b\b", shown);
      lastShown = shown;
    }
  }
}

bool Pop3Session::connect(const char* host, int port) {
  hasSentDele_ = false;
  tlsErrorText_.clear();
  const char* shownHost = host != nullptr ? host : "(null)";
  const char* service = settings_.useTls ? kPop3TlsService : kPop3Service;
  if (socket_.connect(host, service, "tcp", port, true, kPop3ReceiveBufferBytes,
                      settings_.useTls) > 0) {
    return true;
  }
  if (!socket_.tlsFailure().empty())
    tlsErrorText_ = tlsFailureText(shownHost, socket_.tlsFailure());
  // A failed TLS handshake says why in tlsErrorText().
  if (socket_.connectFailure().empty()) {
    setError("cannot connect to pop3 server %s", shownHost);
  } else {
    setError("cannot connect to pop3 server %s: %s", shownHost,
             socket_.connectFailure().c_str());
  }
  close();
  return false;
}

bool Pop3Session::greet(std::string* greeting) {
  const std::string host = socket_.host();
  if (!socket_.waitReadable(settings_.greetingWaitMs)) {
    setError(
        "no greeting from pop3 server %s within %d seconds; a TLS port "
        "(pop3s://) waits for the client to speak first",
        host.c_str(), (settings_.greetingWaitMs + 999) / 1000);
    close();
    return false;
  }
  const Pop3Status status = readStatus(greeting);
  if (status == Pop3Status::Ok) return true;
  setError("greeting of pop3 server %s: %s", host.c_str(), lastAnswer_.c_str());
  if (status != Pop3Status::NoReply) (void)quit();
  close();
  return false;
}

void Pop3Session::cleanUp(Pop3Status status) {
  if (status == Pop3Status::BadReply || status == Pop3Status::ErrReply) {
    (void)quit();  // the server still talks; its answer changes nothing
  }
  close();
}

void Pop3Session::close() {
  const int error = errno;  // the caller may still want the failure's code
  socket_.close();
  errno = error;
}

void Pop3Session::setAnswerError(const char* what) {
  setError("%s: %s", what, lastAnswer_.c_str());
}

void Pop3Session::setLoginError(Pop3Status status, const char* command,
                                const std::string& text) {
  if (status == Pop3Status::Ok) return;
  // A refusal says why in its text; silence or a garbled line do not.
  if (status == Pop3Status::ErrReply)
    setError("%s", text.c_str());
  else
    setAnswerError(command);
}
