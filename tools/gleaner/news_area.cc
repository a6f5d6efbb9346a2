/*
 * Splits a news area's file into articles, either through FrameReader or by the "#! rnews" lines
 * of a batch. The first status other than Article is kept in last_ and returned from then on.
 * Details noted at the point of failure let describe() build its message later.
 */
#include "tools/gleaner/news_area.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/scan.h"

NewsAreaReader::NewsAreaReader(PacketInput* input, Format format)
    : input_(input), format_(format), frames_(input) {}

NewsAreaReader::Status NewsAreaReader::next(std::string* text) {
  text->clear();
  if (last_ != Status::Article) return last_;
  if (format_ == Format::Batch) return last_ = nextInBatch(text);
  // Marks where the length begins, so that a cut-off one can be counted.
  const long frameStart = input_->consumed();
  frameStatus_ = frames_.next(text);
  switch (frameStatus_) {
    case FrameStatus::Message:
      return Status::Article;
    case FrameStatus::End:
      return last_ = Status::End;
    case FrameStatus::ShortLength:
      // Fewer than 4 bytes cannot hold a length: the file ends before them.
      passedOverBytes_ = input_->consumed() - frameStart;
      return last_ = Status::End;
    case FrameStatus::ShortText:
      return last_ = Status::Damaged;
    case FrameStatus::ReadError:
      // Saved at once, as later calls may change errno before describe() runs.
      errorNumber_ = errno;
      return last_ = Status::ReadError;
  }
  return last_ = Status::ReadError;
}

NewsAreaReader::Status NewsAreaReader::nextInBatch(std::string* text) {
  std::string line;
  // readPiece returns false both at the end and on an error; only errno tells them apart, so an
  // old value must not remain.
  errno = 0;
  if (!input_->readPiece(kMaxBatchLineBytes, &line)) {
    if (errno == 0) return Status::End;
    errorNumber_ = errno;
    return Status::ReadError;
  }
  unsigned long length = 0;
  if (!line.starts_with("#! rnews ") ||
      scanText(line, "#! rnews %lu", &length) != 1) {
    badLine_ = line;
    return Status::Damaged;
  }
  length_ = length;
  const long left = input_->remaining();
  // A negative count is tested first, since the cast would make it huge. Checking before reading
  // also keeps an absurd length from reaching readBytes.
  if (left < 0 || static_cast<unsigned long>(left) < length) {
    present_ = left < 0 ? 0 : left;
    return Status::Damaged;
  }
  const long got = input_->readBytes(length, text);
  if (got < 0) {
    errorNumber_ = errno;
    return Status::ReadError;
  }
  if (static_cast<unsigned long>(got) != length) {
    present_ = got;
    text->clear();
    return Status::Damaged;
  }
  // Counts complete batch articles only, so the damaged one is count_ + 1.
  ++count_;
  return Status::Article;
}

std::string NewsAreaReader::describe(const std::string& fileName) const {
  if (last_ == Status::ReadError) return std::strerror(errorNumber_);
  if (last_ != Status::Damaged) return std::string();
  if (format_ == Format::BinaryNews)
    return frames_.describe(frameStatus_, fileName);
  // Only a bad length line fills badLine_; otherwise the article itself was cut short.
  if (!badLine_.empty()) {
    std::string shown = badLine_;
    if (shown.ends_with('\n')) shown.pop_back();
    return formatString("%s: no article length before article %d: %s",
                        fileName.c_str(), count_ + 1, shown.c_str());
  }
  return formatString("%s ends inside message %d (%ld of %lu bytes)",
                      fileName.c_str(), count_ + 1, present_, length_);
}
