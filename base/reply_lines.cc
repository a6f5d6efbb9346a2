#include "base/reply_lines.h"

#include "base/line_socket.h"

int replyCode(std::string_view line) {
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
  if (!socket->readLine(line, maxChars)) return BlockLine::Broken;
  if (!line->empty() && (*line)[0] == '.') {
    if (line->size() == 1) {
      line->clear();
      return BlockLine::End;
    }
    line->erase(0, 1);
  }
  return BlockLine::Data;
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
  hasFailed_ = socket_->send(pending_.data(), pending_.size()) < 0;
  pending_.clear();
  return !hasFailed_;
}

bool BlockWriter::finish() {
  pending_.append(".\n");
  return flush();
}
