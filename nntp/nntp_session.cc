// The connection half of NntpSession: greeting, reader mode, one command at
// a time with its status line (RFC 3977 section 3.2), authentication on
// demand with AUTHINFO USER/PASS (RFC 4643 section 2.3, the original
// form of RFC 2980 section 3.1.1), and QUIT. The multi-line commands are in
// nntp_commands.cc. Lines go out and status lines come in through the
// shared reply engine (base/reply_engine.h); judging them is this file's.
//
// With STARTTLS (RFC 4642) the switch to TLS comes right after the
// greeting, through the engine alone: command() would answer a 480 with
// AUTHINFO, and no credential may go out before TLS.
//
// A server may answer 480 to any command; the session then authenticates
// and sends the same command again, at most three times in all, so a server
// that keeps asking cannot hold the client in a loop.

#include "nntp/nntp_session.h"

#include <cstdarg>
#include <utility>

#include "nntp/nntp_parse.h"

namespace {

// The receive buffer of the line channel.
constexpr std::size_t kSocketBufferBytes = 4096;
// The buffer grows in steps of this many bytes.
constexpr std::size_t kBufferIncrement = 4096;
// A command is sent at most this many times when the server keeps
// answering 480.
constexpr int kMaxSends = 3;

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

NntpSession::NntpSession() = default;

NntpSession::~NntpSession() { close(false); }

void NntpSession::setError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  errorText_ = formatLimitedV(format, args);
  va_end(args);
  if (errorText_.size() > kNntpErrorChars) errorText_.resize(kNntpErrorChars);
}

bool NntpSession::connect(std::string_view host, std::string_view user,
                          std::string_view password, int port,
                          bool forPosting) {
  isPostingForbidden_ = false;
  isQuitSent_ = false;
  user_.assign(user);
  password_.assign(password);
  if (host.empty()) {
    setError("no news server defined");
    return false;
  }
  const std::string hostName(host);
  if (socket_.connect(hostName.c_str(), useTls_ ? "nntps" : "nntp", "tcp", port,
                      true, kSocketBufferBytes, useTls_) <= 0) {
    if (!socket_.tlsFailure().empty()) {
      setError("%s", tlsFailureText(hostName, socket_.tlsFailure()).c_str());
    } else if (!socket_.connectFailure().empty()) {
      setError("cannot open socket: %s", socket_.connectFailure().c_str());
    } else {
      setError("cannot open socket");  // the run was aborted
    }
    return false;
  }
  std::string greeting;
  if (!engine_.readStatus(&greeting, kNntpGreetingChars)) {
    setError("connect:  no reply");
    socket_.close();
    return false;
  }
  switch (statusCode(greeting)) {
    case 201:
      isPostingForbidden_ = true;
      if (forPosting) {
        setError("connect:  no permission to post, %s", greeting.c_str());
        socket_.close();
        return false;
      }
      break;
    case 200:
      break;
    case 502:
      setError("connect:  no permission, %s", greeting.c_str());
      socket_.close();
      return false;
    default:
      setError("connect:  ill response, %s", greeting.c_str());
      socket_.close();
      return false;
  }
  if (useStartTls_ && !startTls(hostName)) {
    socket_.close();
    return false;
  }
  if (!forPosting) {
    const bool isCompressed =
        compression_ == Compression::AlsoTls ||
        (compression_ == Compression::Plain && !socket_.isTls());
    if (isCompressed ? !negotiateCompression() : !enterReaderMode()) {
      socket_.close();  // the connection ended or is out of step
      return false;
    }
  }
  setError("%s", greeting.c_str());
  if (!buffer_.isOpen() && !buffer_.openTemp(kBufferIncrement)) {
    setError("create of temporary file failed");
    socket_.close();
    return false;
  }
  return true;
}

bool NntpSession::enterReaderMode() {
  // Servers that do not know the command go on serving.
  std::string reply;
  return command("MODE READER", &reply, kNntpGreetingChars, 200) ||
         !reply.empty();
}

bool NntpSession::startTls(const std::string& hostName) {
  std::string reply;
  if (engine_.request("CAPABILITIES", &reply, kNntpReplyChars) !=
      ReplyRead::Answered) {
    setError("CAPABILITIES:  no reply");
    return false;
  }
  std::vector<std::string> capabilities;
  if (statusCode(reply) == 101 && !readCapabilities(&capabilities))
    return false;
  if (!offersCapability(capabilities, "STARTTLS")) {
    setError("STARTTLS:  not offered by the server");
    return false;
  }
  if (engine_.request("STARTTLS", &reply, kNntpReplyChars) !=
      ReplyRead::Answered) {
    setError("STARTTLS:  no reply");
    return false;
  }
  if (statusCode(reply) != 382) {
    setError("STARTTLS:  %s", reply.c_str());
    return false;
  }
  if (!socket_.startTls()) {
    setError("%s", tlsFailureText(hostName, socket_.tlsFailure()).c_str());
    return false;
  }
  return true;
}

bool NntpSession::command(std::string_view commandText, std::string* reply,
                          std::size_t maxChars, int expectedCode) {
  reply->clear();
  loginFailure_ = LoginFailure::None;
  const std::string text(commandText);
  if (!isOneLine(text)) return false;
  // After fetchAfterLogin's first send, the resend is the second.
  for (int sends = std::exchange(sendsBefore_, 0);; ++sends) {
    if (sends >= kMaxSends) {
      setError("nntp server is in a loop requesting AUTHINFO...");
      return false;
    }
    const ReplyRead read = engine_.request(text, reply, maxChars);
    if (read == ReplyRead::NotSent) {
      setError("%s:  cannot transmit", text.c_str());
      return false;
    }
    if (read != ReplyRead::Answered) {
      setError("%s:  no reply", text.c_str());
      return false;
    }
    if (statusCode(*reply) == 480) {
      if (!authenticate(reply, maxChars)) return false;
      continue;  // authenticated: the same command again
    }
    return judgeReply(text, *reply, expectedCode);
  }
}

bool NntpSession::isOneLine(const std::string& text) {
  if (!hasLineBreak(text)) return true;
  // Text from a file or a server must not add a command of its own.
  const std::string firstLine = text.substr(0, text.find_first_of("\r\n"));
  setError("%s:  command holds a line break; not sent", firstLine.c_str());
  return false;
}

bool NntpSession::judgeReply(std::string_view commandText,
                             const std::string& reply, int expectedCode) {
  const std::string text(commandText);
  if (!reply.empty() && reply[0] == '5') {
    setError("%s:  fatal (%s)", text.c_str(), reply.c_str());
    return false;
  }
  if (statusCode(reply) == expectedCode) return true;
  setError("%s:  %s", text.c_str(), reply.c_str());
  return false;
}

bool NntpSession::finishArticle(bool isSent, std::string* reply,
                                int expectedCode) {
  reply->clear();
  engine_.traceSent(".");
  if (!isSent) {
    setError(".:  cannot transmit");
    return false;
  }
  if (!engine_.readStatus(reply, kNntpReplyChars)) {
    setError(".:  no reply");
    return false;
  }
  // A 480 here cannot be met by sending "." again: the article is gone.
  return judgeReply(".", *reply, expectedCode);
}

bool NntpSession::authenticate(std::string* reply, std::size_t maxChars) {
  if (hasLineBreak(user_) || hasLineBreak(password_)) {
    setError("AUTHINFO USER:  user name or password holds a line break");
    reply->clear();
    return false;
  }
  if (user_.empty()) {
    // An empty name is no login: say so instead of sending one.
    loginFailure_ = LoginFailure::NoUser;
    setError("AUTHINFO USER:  no user name given (%s)", reply->c_str());
    return false;
  }
  // A failed send shows in the read that follows.
  (void)engine_.send("AUTHINFO USER " + user_);
  if (!engine_.readStatus(reply, maxChars)) {
    setError("AUTHINFO USER:  no reply");
    return false;
  }
  long code = statusCode(*reply);
  if (code == 281) return true;
  if (code != 381) {
    setError("AUTHINFO USER:  %s", reply->c_str());
    loginFailure_ = LoginFailure::Refused;
    return false;
  }
  // The trace never shows the password.
  (void)engine_.send("AUTHINFO PASS " + password_, "AUTHINFO PASS *");
  if (!engine_.readStatus(reply, maxChars)) {
    setError("AUTHINFO PASS:  no reply");
    return false;
  }
  code = statusCode(*reply);
  if (code == 281) return true;
  setError("AUTHINFO PASS:  %s", reply->c_str());
  loginFailure_ = LoginFailure::Refused;
  return false;
}

void NntpSession::sendQuit() {
  isQuitSent_ = engine_.send("QUIT");
  if (isQuitSent_ && !socket_.flush()) socket_.close();  // nothing will come
}

void NntpSession::close(bool sendQuit) {
  if (sendQuit) {
    // The answer is moot.
    std::string reply;
    if (isQuitSent_) {
      (void)engine_.readStatus(&reply, kNntpQuitChars);
    } else {
      (void)command("QUIT", &reply, kNntpQuitChars, 205);
    }
  }
  isQuitSent_ = false;
  socket_.close();
  // The buffer keeps no stale length over its freed block.
  (void)buffer_.cut(0);
  buffer_.release();
}
