/*
 * Turns status lines into numbers and moves dot-ended blocks between a LineSocket and the program.
 * Incoming lines go either into a string cut to a limit or, piece by piece, into a FileStream;
 * both readers undo the dot doubling and tell the lone "." from data. Outgoing text gathers in
 * BlockWriter's buffer until it is large enough or flushed, so a failed send may show only at a
 * later call.
 */
#include "base/reply_lines.h"

#include <errno.h>

#include "base/file_stream.h"
#include "base/line_socket.h"

int replyCode(std::string_view line) {
  // Nothing behind the third character is looked at: "2115" gives 211 too.
  if (line.size() < 3) return -1;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    char c = line[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

BlockLine readBlockLine(LineSocket* socket, std::string* line,
                        std::size_t maxChars) {
  bool isTerminated = false;
  if (!socket->readLine(line, maxChars, &isTerminated) || !isTerminated) {
    line->clear();
    return BlockLine::Broken;
  }
  // The size is tested before the dot is removed, so a wire line ".." becomes the data line "."
  // and does not end the block.
  if (!line->empty() && (*line)[0] == '.') {
    if (line->size() == 1) {
      line->clear();
      return BlockLine::End;
    }
    line->erase(0, 1);
  }
  return BlockLine::Data;
}

namespace {

// Appends what fits of piece to *view, CR and NUL dropped.
void appendView(std::string_view piece, std::string* view,
                std::size_t viewChars) {
  for (char c : piece) {
    if (view->size() >= viewChars) return;
    if (c != '\r' && c != '\0') view->push_back(c);
  }
}

}  // namespace

BlockLine copyBlockLine(LineSocket* socket, FileStream* sink, std::string* view,
                        std::size_t viewChars) {
  if (view != nullptr) view->clear();
  bool isFirst = true;
  bool hadDot = false;
  long stored = 0;  // bytes of this line written so far
  for (;;) {
    std::string_view piece;
    const LineSocket::LinePiece kind = socket->readLinePiece(&piece);
    if (kind == LineSocket::LinePiece::Ended) return BlockLine::Broken;
    if (isFirst && !piece.empty() && piece[0] == '.') {
      hadDot = true;
      piece.remove_prefix(1);
    }
    isFirst = false;
    const bool isLast = kind == LineSocket::LinePiece::Last;
    // A long line can end with an empty piece. For ".abc" followed by one, stored is 3 by then, so
    // the line is data and only its LF is still written.
    if (isLast && hadDot && stored == 0 && piece.empty()) {
      return BlockLine::End;
    }
    if (view != nullptr) appendView(piece, view, viewChars);
    // The LF that ended the line stands right behind its last piece in the
    // channel's buffer, so a whole line goes out in one write.
    const std::size_t count = piece.size() + (isLast ? 1 : 0);
    if (count > 0 &&
        sink->write(piece.data(), count) != static_cast<ssize_t>(count)) {
      // A short write counts as a failure but may leave errno at 0; the caller is promised a
      // reason.
      if (errno == 0) errno = EIO;
      return BlockLine::Unstored;
    }
    stored += static_cast<long>(count);
    if (isLast) return BlockLine::Data;
  }
}

bool BlockWriter::line(std::string_view text) {
  if (hasFailed_) return false;  // the block is broken: say so at once
  if (!text.empty() && text[0] == '.') pending_.push_back('.');
  pending_.append(text);
  pending_.push_back('\n');
  return pending_.size() < kFlushBytes || flush();
}

bool BlockWriter::raw(std::string_view text) {
  if (hasFailed_) return false;
  pending_.append(text);
  return pending_.size() < kFlushBytes || flush();
}

bool BlockWriter::flush() {
  if (hasFailed_) return false;
  if (pending_.empty()) return true;
  // The queue is dropped even when the send fails, and hasFailed_ is never reset: a writer that
  // failed once cannot serve another block.
  hasFailed_ = socket_->send(pending_.data(), pending_.size()) < 0;
  pending_.clear();
  return !hasFailed_;
}

bool BlockWriter::finish() {
  pending_.append(".\n");
  return flush();
}
