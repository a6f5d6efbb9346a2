#include "reply/smtp_session.h"

// How it works (RFC 821): after the 220 greeting and HELO, each mail is one
// transaction: MAIL FROM, one RCPT TO per recipient, DATA, the text, ".".
// Every command waits for its reply; expect() skips the lines of a
// multi-line reply ("250-...") and judges the last one by its first digit.
//
// The text is read from the reply file in pieces of at most one line;
// CR LF becomes LF (the line channel sends CR LF), a leading "." is doubled
// (a lone "." line goes out as ".. ", so that no gateway can take it for
// the end), and the X-Newsreader line goes in before the empty line that
// ends the header. The pieces are collected into few sends, so that Nagle's
// algorithm never holds a line back while the gateway waits for the rest.

#include <cctype>
#include <span>

#include "base/file_stream.h"
#include "base/program.h"
#include "base/reply_lines.h"
#include "packet/report_writer.h"
#include "reply/replies_file.h"

namespace {

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }
bool isWhite(char c) { return std::isspace(static_cast<unsigned char>(c)); }

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the next piece of the message: the bytes up to and including the
// next LF, at most kMaxSmtpPieceChars kept, never more than limit bytes
// (NUL bytes are dropped but counted). Returns the bytes consumed.
long readPiece(FileStream* file, long limit, std::string* piece) {
  piece->clear();
  long consumed = 0;
  while (consumed < limit && piece->size() < kMaxSmtpPieceChars) {
    const int c = file->getChar();
    if (c < 0) break;
    ++consumed;
    if (c == 0) continue;
    piece->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return consumed;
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

}  // namespace

std::size_t nextAddressEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ',') return i;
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
    if (isWhite(c)) {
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
      while (end < text.size() && !isWhite(text[end]) && text[end] != '(') {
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
  const bool useResent = findHeader(file, "Resent-To", length).has_value();
  static constexpr std::string_view kResent[] = {"Resent-To"};
  static constexpr std::string_view kPlain[] = {"To", "Cc", "Bcc"};
  const std::span<const std::string_view> names =
      useResent ? std::span<const std::string_view>(kResent)
                : std::span<const std::string_view>(kPlain);
  std::vector<std::string> lists;
  (void)file->seek(start, 0);
  std::string line;
  bool isInList = false;
  // The scan ends with the header, and never reads into the next message.
  while (file->tell() < start + length &&
         file->readLine(&line, kMaxHeaderLineChars, true) && !line.empty()) {
    if (isInList && isBlankOrTab(line[0])) {
      lists.push_back(line);
      continue;
    }
    if (isInList && useResent) break;  // only the first Resent-To counts
    isInList = false;
    for (std::string_view name : names) {
      if (isHeaderLine(line, name)) {
        lists.push_back(line.substr(name.size() + 1));
        isInList = true;
        break;
      }
    }
  }
  return lists;
}

bool SmtpSession::connect(const std::string& host, int port) {
  host_ = host;
  if (socket_.connect(host.c_str(), kSmtpService, "tcp", port, true,
                      kSmtpReceiveBufferBytes) <= 0) {
    return false;
  }
  if (expect("220")) {
    const std::string name = socket_.localHostName();
    if (socket_.printf("HELO %s\n", name.c_str()) >= 0 && expect("250")) {
      return true;
    }
  }
  report().logLine(true, "Disconnecting from %s\n", host_.c_str());
  close();
  return false;
}

bool SmtpSession::expect(const char* code) {
  std::string line;
  wasReplyMissing_ = false;
  do {
    if (!socket_.readLine(&line, kMaxSmtpReplyChars)) {
      report().logLine(true, "Expecting SMTP %s reply, got nothing\n", code);
      report().setReportWanted();
      wasReplyMissing_ = true;
      return false;
    }
  } while (line.size() >= 4 && line[3] == '-');
  if (line.compare(0, 3, code) != 0) {
    report().logLine(true, "Expecting SMTP %s reply, got %s\n", code,
                     line.c_str());
    report().setReportWanted();
  }
  return !line.empty() && line[0] == code[0];
}

void SmtpSession::close() {
  if (socket_.isConnected()) (void)socket_.send("QUIT\n");
  socket_.close();
}

bool SmtpSession::sendRecipient(const std::string& address) {
  if (*suffix_ && !endsWithIgnoringCase(address, **suffix_)) return true;
  anyRecipient_ = true;
  report().logLine(true, "%s: mailing to %s\n", programName(), address.c_str());
  if (socket_.printf("RCPT TO:<%s>\n", address.c_str()) >= 0 && expect("250")) {
    return true;
  }
  report().logLine(true, "%s: recipient %s rejected\n", programName(),
                   address.c_str());
  report().setReportWanted();
  return false;
}

bool SmtpSession::sendRecipients(std::string_view list) {
  while (true) {
    const std::size_t end = nextAddressEnd(list);
    const std::optional<std::string> address =
        extractAddress(list.substr(0, end));
    if (address && !sendRecipient(*address)) return false;
    if (end >= list.size()) return true;
    list.remove_prefix(end + 1);
  }
}

bool SmtpSession::sendText(FileStream* file, long start, long length) {
  (void)file->seek(start, 0);
  BlockWriter writer(&socket_);
  long remaining = length;
  bool isAtLineStart = true;
  bool isInHeader = true;
  bool isSent = true;
  std::string piece;
  while (remaining > 0 && isSent) {
    const long consumed = readPiece(file, remaining, &piece);
    if (consumed == 0) break;
    remaining -= consumed;
    if (piece.empty()) continue;  // NUL bytes only
    if (piece.ends_with("\r\n")) piece.erase(piece.size() - 2, 1);
    if (isInHeader && isAtLineStart && piece == "\n") {
      isInHeader = false;
      isSent = writer.raw(kMailNewsreaderHeader) && writer.raw("\n");
    }
    if (isAtLineStart && piece == ".\n") {
      isSent = isSent && writer.raw(".. \n");
    } else if (isAtLineStart && piece[0] == '.') {
      isSent = isSent && writer.raw(".") && writer.raw(piece);
    } else {
      isSent = isSent && writer.raw(piece);
    }
    isAtLineStart = piece.back() == '\n';
  }
  // A last line without its line end (offline readers leave that) would
  // swallow the final "." and leave the gateway waiting for more.
  if (isSent && !isAtLineStart) isSent = writer.raw("\n");
  (void)file->seek(start + length, 0);
  return writer.finish() && isSent;
}

SmtpResult SmtpSession::sendMail(
    FileStream* file, long length,
    const std::optional<std::string>& recipientSuffix) {
  suffix_ = &recipientSuffix;
  const std::optional<std::string> from = findHeader(file, "From", length);
  const std::optional<std::string> sender =
      from ? extractAddress(*from) : std::nullopt;
  if (!sender) {
    report().logLine(true, "%s: no address in From header\n", programName());
    report().setReportWanted();
    return SmtpResult::NotSent;
  }
  report().logLine(true, "%s: mailing from %s\n", programName(),
                   sender->c_str());
  if (socket_.printf("MAIL FROM:<%s>\n", sender->c_str()) < 0 ||
      !expect("250")) {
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
    report().logLine(true, "%s: mailing to POSTMASTER\n", programName());
    const char* at = recipientSuffix->starts_with("@") ? "" : "@";
    if (socket_.printf("RCPT TO:<postmaster%s%s>\n", at,
                       recipientSuffix->c_str()) >= 0) {
      (void)expect("250");  // the postmaster's answer decides nothing
    }
  }
  if (socket_.printf("DATA\n") < 0 || !expect("354")) hasRcptFailed = true;
  if (hasRcptFailed) {
    (void)file->seek(start, 0);
    const std::string subject =
        findHeader(file, "Subject", length).value_or("");
    report().logLine(true, "%s: problem transmitting mail with subject\n\t%s\n",
                     programName(), subject.c_str());
    report().setReportWanted();
    (void)file->seek(start + length, 0);
    return SmtpResult::Renew;
  }
  // A failed send shows as a missing answer to the final ".".
  (void)sendText(file, start, length);
  if (expect("250")) return SmtpResult::Sent;
  return wasReplyMissing_ ? SmtpResult::Renew : SmtpResult::NotSent;
}
