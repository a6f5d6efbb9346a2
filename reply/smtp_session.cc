#include "reply/smtp_session.h"

// How it works (RFC 821): after the 220 greeting and HELO, each mail is one
// transaction: MAIL FROM, one RCPT TO per recipient, DATA, the text, ".".
// Every command waits for its reply, read by the shared reply engine
// (base/reply_engine.h), which skips the lines of a multi-line reply
// ("250-...") within a bound; the last one is judged by judgeSmtpReply.
//
// A refused recipient ends the transaction with RSET (RFC 5321 section
// 4.1.1.5) instead of DATA, so the next mail follows on this connection.
//
// Pipelining (RFC 2920, only under -P and when EHLO lists PIPELINING):
// MAIL, the RCPTs and DATA leave in one send, and DATA is last because the
// text may follow only its 354. The mail's final "." is not waited for:
// the next mail's group follows it at once, and the replies come back in
// the order of the commands, the "." first. So a mail is in flight from
// its "." until its reply is read, and its result goes to the caller's
// settle then; with one mail in flight at most, a lost connection costs at
// most the mail whose final reply never came. Since the group is out before
// any reply, a refused RCPT meets a DATA already sent: refused too (no
// recipient left), RSET ends the transaction; opened anyway (some
// recipients taken), no text may follow, and the connection is renewed,
// which drops the transaction on the gateway's side.
//
// The text goes out through sendMessageBody (base/message_body.h), the
// sender shared with news posting, with the X-Newsreader line and without
// the Bcc header lines (the blind copies are in the envelope only, as
// sendmail -t and msmtp send them).
//
// With a user to log in as, the greeting is EHLO (RFC 5321 section 4.1.1.1);
// STARTTLS (RFC 3207) follows when offered on a plain connection, with a
// second EHLO inside TLS, whose keywords alone count; then AUTH PLAIN (RFC
// 4616) or AUTH LOGIN with the credentials in base64 (RFC 4954), or for a
// token login the bearer mechanism of base/sasl_bearer.h. Nothing the
// session sends during AUTH is ever logged.

#include <cstdarg>
#include <utility>

#include "base/ascii.h"
#include "base/file_stream.h"
#include "base/header_line.h"
#include "base/message_body.h"
#include "base/program.h"
#include "base/reply_lines.h"
#include "reply/replies_file.h"
#include "run/version.h"

namespace {

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equalsIgnoringAsciiCase(text.substr(text.size() - suffix.size()),
                                 suffix);
}

// Skips a comment that starts at text[i] == '(' with its nested ones;
// returns the index after its closing ")" (or the end).
std::size_t skipComment(std::string_view text, std::size_t i) {
  int depth = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return i + 1;
  }
  return i;
}

// True if an EHLO keyword line (the text after "250-") is keyword, or
// begins with it and a blank or "=" (the old "AUTH=LOGIN" form).
bool hasKeyword(std::string_view line, std::string_view keyword) {
  if (line.size() < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (upperAscii(line[i]) != keyword[i]) return false;
  }
  return line.size() == keyword.size() || line[keyword.size()] == ' ' ||
         line[keyword.size()] == '=';
}

// True if the gateway's EHLO keywords offer SASL mechanism.
bool offersMechanism(const std::vector<std::string>& keywords,
                     std::string_view mechanism) {
  for (const std::string& line : keywords) {
    if (!hasKeyword(line, "AUTH")) continue;
    std::size_t at = 5;
    while (at < line.size()) {
      std::size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      if (end - at == mechanism.size() &&
          hasKeyword(std::string_view(line).substr(at, end - at), mechanism))
        return true;
      at = end + 1;
    }
  }
  return false;
}

bool offers(const std::vector<std::string>& keywords, std::string_view word) {
  for (const std::string& line : keywords) {
    if (hasKeyword(line, word)) return true;
  }
  return false;
}

}  // namespace

SmtpVerdict judgeSmtpReply(std::string_view line, int expectedCode) {
  if (replyCode(line) == expectedCode) return SmtpVerdict::Expected;
  const char classDigit = static_cast<char>('0' + expectedCode / 100);
  return !line.empty() && line[0] == classDigit ? SmtpVerdict::SameClass
                                                : SmtpVerdict::Refused;
}

namespace {

// The position in text of the first character of stops that stands outside
// quoted strings, comments and angle brackets (no nesting), or text.size().
std::size_t findOutsideSpans(std::string_view text, std::string_view stops) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (stops.find(c) != std::string_view::npos) return i;
    const char close = c == '"' ? '"' : c == '(' ? ')' : c == '<' ? '>' : 0;
    if (close == 0) {
      ++i;
      continue;
    }
    const std::size_t end = text.find(close, i + 1);
    if (end == std::string_view::npos) return text.size();
    i = end + 1;
  }
  return text.size();
}

}  // namespace

std::size_t nextAddressEnd(std::string_view text) {
  // ";" ends a group's last member (RFC 5322 section 3.4).
  return findOutsideSpans(text, ",;");
}

std::string_view withoutGroupName(std::string_view text) {
  const std::size_t colon = findOutsideSpans(text, ":<");
  if (colon == text.size() || text[colon] != ':') return text;
  return text.substr(colon + 1);
}

std::optional<std::string> extractAddress(std::string_view text) {
  const std::size_t open = text.find('<');
  if (open != std::string_view::npos) {
    const std::string_view rest = text.substr(open + 1);
    return std::string(rest.substr(0, rest.find('>')));
  }
  std::string address;
  bool hasRun = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isAsciiSpace(c)) {
      ++i;
    } else if (c == '(') {
      i = skipComment(text, i);
    } else if (c == '"') {
      const std::size_t end = text.find('"', i + 1);
      const std::size_t stop =
          end == std::string_view::npos ? text.size() : end + 1;
      address.append(text.substr(i, stop - i));
      i = stop;
    } else {
      std::size_t end = i;
      while (end < text.size() && !isAsciiSpace(text[end]) &&
             text[end] != '(') {
        ++end;
      }
      address.append(text.substr(i, end - i));
      hasRun = true;
      i = end;
    }
  }
  if (!hasRun) return std::nullopt;
  return address;
}

std::vector<std::string> recipientLists(FileStream* file, long start,
                                        long length) {
  // One pass collects both: the first Resent-To, if any, replaces the rest.
  // A field is known by the rule the body sender leaves Bcc out by
  // (isHeaderField), so every recipient it hides still gets the mail.
  static constexpr std::string_view kPlain[] = {"To", "Cc", "Bcc"};
  std::vector<std::string> plain;
  std::vector<std::string> resent;
  std::vector<std::string>* list = nullptr;  // the field being continued
  (void)file->seek(start, 0);
  std::string line;
  // The scan ends with the header, and never reads into the next message.
  long left = length;
  while (readHeaderLine(file, &left, &line) && !line.empty()) {
    if (list && isBlankOrTab(line[0])) {
      list->push_back(line);
      continue;
    }
    list = nullptr;
    if (isHeaderField(line, "Resent-To")) {
      if (!resent.empty()) continue;  // only the first Resent-To counts
      list = &resent;
    }
    for (std::string_view name : kPlain) {
      if (!list && isHeaderField(line, name)) list = &plain;
    }
    if (list) list->push_back(line.substr(line.find(':') + 1));
  }
  return resent.empty() ? plain : resent;
}

SmtpConnect SmtpSession::connect(const std::string& host, int port,
                                 const SmtpLogin& login) {
  host_ = host;
  hasSaidWhy_ = false;
  isPipelining_ = false;
  inFlight_ = nullptr;
  if (socket_.connect(host.c_str(),
                      login.useTls ? kSmtpTlsService : kSmtpService, "tcp",
                      port, true, kSmtpReceiveBufferBytes, login.useTls) <= 0) {
    if (!socket_.tlsFailure().empty()) logTlsFailure();
    return SmtpConnect::Unreachable;
  }
  if (expect(220)) {
    const std::string name = socket_.localHostName();
    if (login.user) {
      if (extendedHello(name, login)) return SmtpConnect::Connected;
    } else if (login.pipelining) {
      if (greetExtended(name)) return SmtpConnect::Connected;
    } else if (command(250, nullptr, "HELO %s", name.c_str())) {
      return SmtpConnect::Connected;
    }
  }
  // A failure that a line of its own explained needs no second one.
  if (!hasSaidWhy_) {
    note(false, "%s: Disconnecting from %s\n", programName(), host_.c_str());
  }
  close();
  return SmtpConnect::Refused;
}

bool SmtpSession::greetExtended(const std::string& name) {
  std::vector<std::string> keywords;
  if (!engine_.send("EHLO " + name)) return false;
  std::string line;
  const std::optional<SmtpVerdict> verdict = readReply(250, &keywords, &line);
  if (!verdict) return false;
  // A gateway that knows only HELO refuses EHLO (RFC 5321 section 4.1.4).
  if (*verdict == SmtpVerdict::Refused)
    return command(250, nullptr, "HELO %s", name.c_str());
  if (*verdict == SmtpVerdict::SameClass) logUnexpected(250, line);
  isPipelining_ = offers(keywords, "PIPELINING");
  return true;
}

bool SmtpSession::extendedHello(const std::string& name,
                                const SmtpLogin& login) {
  std::vector<std::string> keywords;
  if (!command(250, &keywords, "EHLO %s", name.c_str())) return false;
  if (!socket_.isTls() && offers(keywords, "STARTTLS")) {
    if (!command(220, nullptr, "STARTTLS")) return false;
    if (!socket_.startTls()) {
      logTlsFailure();
      return false;  // the connection is closed: nothing more goes out
    }
    // What the gateway said before TLS may have been changed on the way.
    keywords.clear();
    if (!command(250, &keywords, "EHLO %s", name.c_str())) return false;
  }
  if (!maySendSecretOver(socket_)) {
    logWhy(
        "%s: smtp gateway %s offers no STARTTLS; the %s is not sent "
        "without TLS\n",
        programName(), host_.c_str(), login.bearer ? "token" : "password");
    return false;
  }
  isPipelining_ = login.pipelining && offers(keywords, "PIPELINING");
  return authenticate(keywords, login);
}

bool SmtpSession::authenticate(const std::vector<std::string>& keywords,
                               const SmtpLogin& login) {
  if (login.bearer) return authenticateBearer(keywords, login);
  const std::string user = login.user.value_or("");
  const std::string password = login.password.value_or("");
  std::string refusal;  // the answer that refused the login
  bool isAccepted;
  if (offersMechanism(keywords, "PLAIN")) {
    const std::string token = base64Encode(std::string(1, '\0') + user +
                                           std::string(1, '\0') + password);
    isAccepted = authStep("AUTH PLAIN " + token, 235, &refusal);
  } else if (offersMechanism(keywords, "LOGIN")) {
    isAccepted = authStep("AUTH LOGIN", 334, &refusal) &&
                 authStep(base64Encode(user), 334, &refusal) &&
                 authStep(base64Encode(password), 235, &refusal);
  } else {
    logWhy("%s: smtp gateway %s offers neither AUTH PLAIN nor AUTH LOGIN\n",
           programName(), host_.c_str());
    return false;
  }
  if (!refusal.empty()) {
    logWhy("%s: smtp gateway %s refused the login of %s: %s\n", programName(),
           host_.c_str(), user.c_str(), refusal.c_str());
  }
  return isAccepted;
}

bool SmtpSession::authenticateBearer(const std::vector<std::string>& keywords,
                                     const SmtpLogin& login) {
  const BearerMechanism mechanism = *login.bearer;
  const char* name = bearerMechanismName(mechanism);
  const std::string user = login.user.value_or("");
  if (!offersMechanism(keywords, name)) {
    logWhy("%s: smtp gateway %s does not offer AUTH %s\n", programName(),
           host_.c_str(), name);
    return false;
  }
  const std::string command = std::string("AUTH ") + name;
  const std::string response = base64Encode(
      bearerInitialResponse(mechanism, user, login.password.value_or("")));
  const auto isChallenge = [](const std::string& answer) {
    return replyCode(answer) == 334;
  };
  std::string answer;
  std::optional<SmtpVerdict> verdict;
  if (command.size() + 1 + response.size() + 2 <= kMaxSmtpAuthCommandChars) {
    verdict = bearerStep(command + " " + response, command + " *", &answer);
  } else {
    verdict = bearerStep(command, command, &answer);
    if (verdict && isChallenge(answer))
      verdict = bearerStep(response, "*", &answer);
  }
  // An error challenge carries the gateway's reason in JSON; the answer the
  // mechanism asks for lets the gateway end the exchange with its failure.
  if (verdict && isChallenge(answer)) {
    const std::string errorAnswer = base64Encode(bearerErrorAnswer(mechanism));
    verdict = bearerStep(errorAnswer, errorAnswer, &answer);
  }
  if (verdict && isChallenge(answer))
    verdict = bearerStep("*", "*", &answer);  // cancel (RFC 4954 section 4)
  if (!verdict) return false;                 // no reply, logged
  if (*verdict == SmtpVerdict::Refused) {
    logWhy("%s: smtp gateway %s refused the token of %s: %s\n", programName(),
           host_.c_str(), user.c_str(), answer.c_str());
    return false;
  }
  if (*verdict == SmtpVerdict::SameClass) logUnexpected(235, answer);
  return true;
}

std::optional<SmtpVerdict> SmtpSession::bearerStep(const std::string& line,
                                                   std::string_view traceText,
                                                   std::string* answer) {
  if (!engine_.send(line, traceText)) return std::nullopt;
  return readReply(235, nullptr, answer);
}

bool SmtpSession::authStep(const std::string& line, int code,
                           std::string* refusal) {
  if (!engine_.send(line)) return false;
  std::string answer;
  const std::optional<SmtpVerdict> verdict = readReply(code, nullptr, &answer);
  if (!verdict) return false;
  if (*verdict == SmtpVerdict::Refused) {
    *refusal = answer;
    return false;
  }
  if (*verdict == SmtpVerdict::SameClass) logUnexpected(code, answer);
  return true;
}

bool SmtpSession::command(int code, std::vector<std::string>* lines,
                          const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = formatLimitedV(format, args);
  va_end(args);
  if (engine_.send(line)) return expect(code, lines);
  wasReplyMissing_ = true;  // a gateway that cannot be written to is gone
  return false;
}

std::optional<SmtpVerdict> SmtpSession::readReply(
    int code, std::vector<std::string>* lines, std::string* line) {
  if (noteWriter_ && !notes_.empty()) noteWriter_();
  wasReplyMissing_ = false;
  const ReplyRead read = engine_.readContinued(
      line, kMaxSmtpReplyChars,
      ReplyBound{kMaxSmtpReplyLines, kMaxSmtpReplyBytes}, lines);
  if (read == ReplyRead::Answered) return judgeSmtpReply(*line, code);
  // Either way the connection is lost for the dialogue: after a reply past
  // its bound, the rest of it would answer the next command.
  wasReplyMissing_ = true;
  if (read == ReplyRead::TooLarge) {
    logWhy(
        "%s: smtp gateway %s sent a reply of more than %zu lines or %zu "
        "bytes\n",
        programName(), host_.c_str(), kMaxSmtpReplyLines, kMaxSmtpReplyBytes);
  } else {
    note(true, "%s: Expecting SMTP %d reply, got nothing\n", programName(),
         code);
  }
  return std::nullopt;
}

bool SmtpSession::expect(int code, std::vector<std::string>* lines) {
  std::string line;
  const std::optional<SmtpVerdict> verdict = readReply(code, lines, &line);
  if (!verdict) return false;
  if (*verdict != SmtpVerdict::Expected) logUnexpected(code, line);
  return *verdict != SmtpVerdict::Refused;
}

void SmtpSession::note(bool isReportWanted, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Cut as a log entry is, so that the caller's log line is the same text.
  notes_.push_back(SmtpNote{formatLimitedV(format, args), isReportWanted});
  va_end(args);
}

std::vector<SmtpNote> SmtpSession::takeNotes() {
  return std::exchange(notes_, std::vector<SmtpNote>());
}

void SmtpSession::logUnexpected(int code, const std::string& line) {
  note(true, "%s: Expecting SMTP %d reply, got %s\n", programName(), code,
       line.c_str());
}

void SmtpSession::logWhy(const char* format, ...) {
  va_list args;
  va_start(args, format);
  notes_.push_back(SmtpNote{formatLimitedV(format, args), true});
  va_end(args);
  hasSaidWhy_ = true;
}

void SmtpSession::logTlsFailure() {
  logWhy("%s: %s\n", programName(),
         tlsFailureText(host_, socket_.tlsFailure()).c_str());
}

void SmtpSession::close() {
  inFlight_ = nullptr;
  (void)engine_.send("QUIT");  // not sent when the link is down already
  socket_.close();
}

bool SmtpSession::sendRecipient(const std::string& address) {
  if (*suffix_ && !endsWithIgnoringCase(address, **suffix_)) return true;
  anyRecipient_ = true;
  note(false, "%s: mailing to %s\n", programName(), address.c_str());
  if (command(250, nullptr, "RCPT TO:<%s>", address.c_str())) return true;
  note(true, "%s: recipient %s rejected\n", programName(), address.c_str());
  return false;
}

bool SmtpSession::sendRecipients(std::string_view list) {
  while (true) {
    const std::size_t end = nextAddressEnd(list);
    const std::optional<std::string> address =
        extractAddress(withoutGroupName(list.substr(0, end)));
    if (address && !sendRecipient(*address)) return false;
    if (end >= list.size()) return true;
    list.remove_prefix(end + 1);
  }
}

bool SmtpSession::sendText(FileStream* file, long start, long length) {
  (void)file->seek(start, 0);
  // The file failed inside the mail: the gateway waits for more text, and
  // the renewal of the link drops this transaction.
  return sendMessageBody(&socket_, file, length, kNewsreaderHeader,
                         HeaderFilter::DropBcc) != BodySent::SourceFailed;
}

void SmtpSession::logProblem(FileStream* file, long start, long length) {
  (void)file->seek(start, 0);
  const std::string subject = findHeader(file, "Subject", length).value_or("");
  note(true, "%s: problem transmitting mail with subject\n\t%s\n",
       programName(), subject.c_str());
  (void)file->seek(start + length, 0);
}

SmtpResult SmtpSession::sendMail(
    FileStream* file, long length,
    const std::optional<std::string>& recipientSuffix,
    const SmtpSettle& onSettled) {
  suffix_ = &recipientSuffix;
  const std::optional<std::string> from = findHeader(file, "From", length);
  const std::optional<std::string> sender =
      from ? extractAddress(*from) : std::nullopt;
  if (!sender) {
    note(true, "%s: no address in From header\n", programName());
    return SmtpResult::NotSent;
  }
  note(false, "%s: mailing from %s\n", programName(), sender->c_str());
  if (isPipelining_)
    return sendMailPipelined(file, file->tell(), length, *sender, onSettled);
  if (!command(250, nullptr, "MAIL FROM:<%s>", sender->c_str())) {
    if (!wasReplyMissing_) return SmtpResult::NotSent;
    (void)file->seek(file->tell() + length, 0);
    return SmtpResult::Renew;
  }
  anyRecipient_ = false;
  bool hasRcptFailed = false;
  const long start = file->tell();
  for (const std::string& list : recipientLists(file, start, length)) {
    if (!sendRecipients(list)) hasRcptFailed = true;
  }
  if (recipientSuffix && !anyRecipient_) {
    note(false, "%s: mailing to POSTMASTER\n", programName());
    const char* at = recipientSuffix->starts_with("@") ? "" : "@";
    // The postmaster's answer decides nothing.
    (void)command(250, nullptr, "RCPT TO:<postmaster%s%s>", at,
                  recipientSuffix->c_str());
  }
  if (hasRcptFailed) {
    logProblem(file, start, length);
    // The transaction ends with RSET (RFC 5321 section 4.1.1.5), so the
    // next mail goes out over this connection; a gateway that does not
    // take it is renewed.
    return command(250, nullptr, "RSET") ? SmtpResult::NotSent
                                         : SmtpResult::Renew;
  }
  if (!command(354, nullptr, "DATA")) {
    logProblem(file, start, length);
    return SmtpResult::Renew;
  }
  // A failed send shows as a missing answer to the final ".".
  if (!sendText(file, start, length)) return SmtpResult::Renew;
  if (expect(250)) return SmtpResult::Sent;
  return wasReplyMissing_ ? SmtpResult::Renew : SmtpResult::NotSent;
}

void SmtpSession::settle() {
  if (!inFlight_) return;
  const SmtpSettle done = std::move(inFlight_);
  inFlight_ = nullptr;
  const bool isAccepted = expect(250);
  done(isAccepted         ? SmtpResult::Sent
       : wasReplyMissing_ ? SmtpResult::Renew
                          : SmtpResult::NotSent);
}

SmtpResult SmtpSession::renew(FileStream* file, long start, long length) {
  (void)file->seek(start + length, 0);
  return SmtpResult::Renew;
}

std::vector<std::string> SmtpSession::envelopeRecipients(
    FileStream* file, long start, long length, std::vector<bool>* isCounted) {
  std::vector<std::string> recipients;
  for (const std::string& list : recipientLists(file, start, length)) {
    std::string_view rest = list;
    while (true) {
      const std::size_t end = nextAddressEnd(rest);
      const std::optional<std::string> address =
          extractAddress(withoutGroupName(rest.substr(0, end)));
      if (address && (!*suffix_ || endsWithIgnoringCase(*address, **suffix_))) {
        note(false, "%s: mailing to %s\n", programName(), address->c_str());
        recipients.push_back(*address);
      }
      if (end >= rest.size()) break;
      rest.remove_prefix(end + 1);
    }
  }
  isCounted->assign(recipients.size(), true);
  if (*suffix_ && recipients.empty()) {
    note(false, "%s: mailing to POSTMASTER\n", programName());
    const char* at = (*suffix_)->starts_with("@") ? "" : "@";
    recipients.push_back(
        formatString("postmaster%s%s", at, (*suffix_)->c_str()));
    isCounted->push_back(false);  // its answer decides nothing
  }
  return recipients;
}

SmtpResult SmtpSession::sendMailPipelined(FileStream* file, long start,
                                          long length,
                                          const std::string& sender,
                                          const SmtpSettle& onSettled) {
  std::vector<bool> isCounted;
  const std::vector<std::string> recipients =
      envelopeRecipients(file, start, length, &isCounted);
  std::string group = formatLimited("MAIL FROM:<%s>", sender.c_str()) + "\n";
  for (const std::string& address : recipients)
    group += formatLimited("RCPT TO:<%s>", address.c_str()) + "\n";
  group += "DATA\n";
  const bool isGroupSent =
      socket_.send(group) == static_cast<ssize_t>(group.size());
  // The mail in flight answers first; if its answer is lost, so is ours.
  settle();
  if (!isGroupSent || wasReplyMissing_) return renew(file, start, length);
  const SmtpResult opened =
      readGroupReplies(file, start, length, recipients, isCounted);
  if (opened != SmtpResult::InFlight) return opened;
  if (!sendText(file, start, length)) return renew(file, start, length);
  if (onSettled) {
    inFlight_ = onSettled;
    return SmtpResult::InFlight;
  }
  if (expect(250)) return SmtpResult::Sent;
  return wasReplyMissing_ ? SmtpResult::Renew : SmtpResult::NotSent;
}

SmtpResult SmtpSession::readGroupReplies(
    FileStream* file, long start, long length,
    const std::vector<std::string>& recipients,
    const std::vector<bool>& isCounted) {
  std::string line;
  const bool isMailTaken = expect(250);
  if (wasReplyMissing_) return renew(file, start, length);
  bool hasRcptFailed = false;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    // After a refused MAIL the RCPTs answer a transaction that never
    // began: read, not judged.
    if (!isMailTaken) {
      if (!readReply(250, nullptr, &line)) return renew(file, start, length);
      continue;
    }
    const bool isTaken = expect(250);
    if (wasReplyMissing_) return renew(file, start, length);
    if (isTaken || !isCounted[i]) continue;
    note(true, "%s: recipient %s rejected\n", programName(),
         recipients[i].c_str());
    hasRcptFailed = true;
  }
  const std::optional<SmtpVerdict> data = readReply(354, nullptr, &line);
  if (!data) return renew(file, start, length);
  const bool isDataOpen = *data != SmtpVerdict::Refused;
  if (!isMailTaken) {
    if (!isDataOpen) return SmtpResult::NotSent;
    logProblem(file, start, length);
    return SmtpResult::Renew;  // no text may follow
  }
  if (*data != SmtpVerdict::Expected) logUnexpected(354, line);
  if (hasRcptFailed || !isDataOpen) logProblem(file, start, length);
  if (!isDataOpen && hasRcptFailed) {
    return command(250, nullptr, "RSET") ? SmtpResult::NotSent
                                         : SmtpResult::Renew;
  }
  // A refused DATA with every recipient taken is renewed, as without
  // pipelining; an open data phase after a refused recipient must get no
  // text, and only the connection's end can close it.
  if (!isDataOpen || hasRcptFailed) return SmtpResult::Renew;
  return SmtpResult::InFlight;
}
