/*
 * Bytes flow through two layers here. PacketInput hands out line pieces and byte runs from one
 * buffer, in which pos_ to fill_ marks what is still unread, and counts everything it delivers in
 * consumed_. FrameReader takes a length field from it, compares that length with the bytes
 * remaining, and only then asks for the text. A false or short result alone does not tell the end
 * of the data from a failure; errno does.
 */
#include "packet/packet_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

bool readLinePiece(FileStream* file, std::size_t maxBytes, std::string* piece) {
  piece->clear();
  // Cleared so that an old value is not taken for a read error when nothing was read.
  errno = 0;
  while (piece->size() < maxBytes) {
    const int c = file->getChar();
    if (c < 0) break;
    piece->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !piece->empty();
}

// Only the first limit bytes are searched, so an LF just behind them does not count: "abc\ndef"
// gives 3 for a maxBytes of 3, and 4 for 4.
std::size_t linePieceLength(std::string_view text, std::size_t maxBytes) {
  const std::size_t limit = text.size() < maxBytes ? text.size() : maxBytes;
  const void* lf = std::memchr(text.data(), '\n', limit);
  if (lf == nullptr) return limit;
  return static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) +
         1;
}

PacketInput::PacketInput(FileStream* file) : file_(file) {}

bool PacketInput::refill() {
  if (buffer_.size() < kBufferBytes) buffer_.resize(kBufferBytes);
  // Marked empty before the read, so that a failed refill leaves no old bytes to hand out twice.
  pos_ = 0;
  fill_ = 0;
  const ssize_t got = file_->read(buffer_.data(), buffer_.size());
  if (got <= 0) {
    if (got == 0) errno = 0;  // the end, not a failure
    return false;
  }
  fill_ = static_cast<std::size_t>(got);
  return true;
}

bool PacketInput::readPiece(std::size_t maxBytes, std::string* piece) {
  piece->clear();
  while (piece->size() < maxBytes) {
    if (pos_ >= fill_ && !refill()) break;
    const std::size_t want = maxBytes - piece->size();
    const std::size_t have = fill_ - pos_;
    // Both have and want are above 0 here, so take is at least 1: the loop advances, and back()
    // below has a byte to look at.
    const std::size_t take =
        linePieceLength(std::string_view(buffer_.data() + pos_, have), want);
    piece->append(buffer_.data() + pos_, take);
    pos_ += take;
    consumed_ += static_cast<long>(take);
    if (piece->back() == '\n') break;
  }
  return !piece->empty();
}

long PacketInput::readBytes(std::size_t count, std::string* out) {
  out->clear();
  while (out->size() < count) {
    const std::size_t need = count - out->size();
    // Only with the buffer drained; otherwise the direct read would overtake bytes still waiting
    // in it.
    if (pos_ >= fill_ && need >= kBufferBytes) {
      // A long run goes straight from the file into *out.
      const std::size_t done = out->size();
      out->resize(count);
      const ssize_t got = file_->read(out->data() + done, need);
      out->resize(done + static_cast<std::size_t>(got > 0 ? got : 0));
      if (got <= 0) return got < 0 ? -1 : static_cast<long>(out->size());
      consumed_ += got;
      continue;
    }
    errno = 0;
    // refill() returns false for the end and for a failure alike; it leaves errno at 0 for the
    // end.
    if (pos_ >= fill_ && !refill()) {
      if (errno != 0) return -1;
      break;
    }
    const std::size_t take = std::min(need, fill_ - pos_);
    out->append(buffer_.data() + pos_, take);
    pos_ += take;
    consumed_ += static_cast<long>(take);
  }
  return static_cast<long>(out->size());
}

FrameStatus FrameReader::next(std::string* text) {
  text->clear();
  // After damage the input no longer stands at the start of a frame, and going on would decode
  // text as a length.
  if (last_ != FrameStatus::Message) return last_;
  const long got = input_->readBytes(kFrameLengthBytes, &lengthBytes_);
  if (got < 0) {
    errorNumber_ = errno;
    return last_ = FrameStatus::ReadError;
  }
  if (got == 0) return last_ = FrameStatus::End;
  if (got < static_cast<long>(kFrameLengthBytes)) {
    present_ = got;
    return last_ = FrameStatus::ShortLength;
  }
  length_ = decodeFrameLength(lengthBytes_.data());
  // Judged by the file's size first, so that a damaged length never makes
  // us allocate more than the file holds.
  const long left = input_->remaining();
  // The sign is tested first, since a negative count cast to unsigned would pass as a huge one. A
  // length of 0 passes even with nothing left and gives an empty message.
  if (left < 0 || static_cast<unsigned long>(left) < length_) {
    present_ = left < 0 ? 0 : left;
    return last_ = FrameStatus::ShortText;
  }
  const long read = input_->readBytes(length_, text);
  if (read < 0 || static_cast<std::size_t>(read) != length_) {
    const bool isError = read < 0;
    if (isError) errorNumber_ = errno;
    present_ = read < 0 ? 0 : read;
    text->clear();
    if (isError) errno = errorNumber_;
    return last_ = isError ? FrameStatus::ReadError : FrameStatus::ShortText;
  }
  // Counts whole messages only, so describe() names the broken one as count_ + 1.
  ++count_;
  return FrameStatus::Message;
}

std::string FrameReader::describe(FrameStatus status,
                                  const std::string& fileName) const {
  switch (status) {
    case FrameStatus::ShortLength:
      return formatString("%s ends inside the length of message %d",
                          fileName.c_str(), count_ + 1);
    case FrameStatus::ShortText:
      return formatString("%s ends inside message %d (%ld of %lu bytes)",
                          fileName.c_str(), count_ + 1, present_,
                          static_cast<unsigned long>(length_));
    case FrameStatus::ReadError:
      return formatString("%s: %s", fileName.c_str(),
                          std::strerror(errorNumber_));
    case FrameStatus::Message:
    case FrameStatus::End:
      break;
  }
  return std::string();
}
