#include "base/reply_engine.h"

// How it works: one command line goes out, one status line comes back
// (RFC 1939 section 3, RFC 3977 section 3.2, RFC 5321 section 4.2). A
// multi-line answer is either the SMTP form, whose lines continue while a
// "-" follows the code, or a block ended by a lone "." (POP3, NNTP), read
// with readBlockLine of base/reply_lines.h. Each line counts against the
// bound before it is kept, so a server can never make the client hold more
// than the bound, however long it goes on.

#include "base/format.h"
#include "base/line_socket.h"
#include "base/reply_lines.h"

namespace {

// True if one more line of lineBytes bytes still fits the bound after
// lines lines and bytes bytes.
bool fits(const ReplyBound& bound, std::size_t lines, std::size_t bytes,
          std::size_t lineBytes) {
  return lines < bound.maxLines && lineBytes <= bound.maxBytes - bytes;
}

}  // namespace

std::string tlsFailureText(std::string_view host, std::string_view reason) {
  const std::string hostText(host);
  const std::string reasonText(reason);
  return formatString("TLS with %s failed: %s", hostText.c_str(),
                      reasonText.c_str());
}

bool ReplyEngine::send(std::string_view line, std::string_view traceText) {
  // A link that is not connected fails at once: nothing is counted as
  // sent, and a closed link does not wait out the pause after an abort.
  if (!socket_->isConnected()) return false;
  if (traceSink_) traceSink_(true, traceText);
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  return socket_->send(text) == static_cast<ssize_t>(text.size());
}

bool ReplyEngine::readStatus(std::string* status, std::size_t maxChars) {
  if (!socket_->readLine(status, maxChars)) {
    status->clear();
    return false;
  }
  if (traceSink_) traceSink_(false, *status);
  return true;
}

ReplyRead ReplyEngine::request(std::string_view line, std::string* status,
                               std::size_t maxChars) {
  if (!send(line)) {
    status->clear();
    return ReplyRead::NotSent;
  }
  return readStatus(status, maxChars) ? ReplyRead::Answered
                                      : ReplyRead::NoReply;
}

ReplyRead ReplyEngine::readContinued(std::string* status, std::size_t maxChars,
                                     const ReplyBound& bound,
                                     std::vector<std::string>* texts) {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  for (;;) {
    if (!readStatus(status, maxChars)) return ReplyRead::NoReply;
    if (!fits(bound, lines, bytes, status->size() + 1))
      return ReplyRead::TooLarge;
    ++lines;
    bytes += status->size() + 1;
    if (texts != nullptr)
      texts->push_back(status->size() > 4 ? status->substr(4) : "");
    // A line shorter than four characters is never a continuation line.
    if (status->size() < 4 || (*status)[3] != '-') return ReplyRead::Answered;
  }
}

ReplyRead ReplyEngine::readBlock(std::size_t maxChars, const ReplyBound& bound,
                                 const LineConsumer& each) {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  std::string line;
  for (;;) {
    const BlockLine kind = readBlockLine(socket_, &line, maxChars);
    if (kind == BlockLine::End) return ReplyRead::Answered;
    if (kind != BlockLine::Data) return ReplyRead::Broken;
    if (!fits(bound, lines, bytes, line.size() + 1)) return ReplyRead::TooLarge;
    ++lines;
    bytes += line.size() + 1;
    if (!each(line)) return ReplyRead::Stopped;
  }
}

ReplyRead ReplyEngine::readBlock(std::size_t maxChars, const ReplyBound& bound,
                                 std::vector<std::string>* lines) {
  lines->clear();
  return readBlock(maxChars, bound, [lines](std::string_view line) {
    lines->emplace_back(line);
    return true;
  });
}
