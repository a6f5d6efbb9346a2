#include "tools/replyadd/input_copy.h"

#include <fcntl.h>
#include <stdlib.h>

#include <vector>

#include "base/console.h"
#include "base/file_stream.h"
#include "base/line_ends.h"

namespace {

constexpr std::size_t kChunkBytes = 4096;

// Collects the bytes of the copy and the echo, and writes them in chunks.
class CopySink {
 public:
  CopySink(int descriptor, const char* echoName)
      : descriptor_(descriptor), echoName_(echoName) {}

  bool add(char c) {
    data_.push_back(c);
    if (echoName_) {
      if (atLineStart_) (echo_ += echoName_) += ": ";
      echo_ += c;
      atLineStart_ = c == '\n';
    }
    // Flushes once 4096 bytes have gathered; the rest waits for the flush() at the end of fill().
    return data_.size() < kChunkBytes || flush();
  }

  bool flush() {
    // A failed echo is ignored, so a closed standard output does not spoil the copy.
    if (!echo_.empty()) (void)writeStringToDescriptor(echo_, 1);  // a show
    echo_.clear();
    bool ok = writeAll(descriptor_, data_.data(), data_.size());
    data_.clear();
    return ok;
  }

  // Ends an echo that stopped inside a line, so later messages start on a
  // line of their own.
  void endEcho() {
    if (echoName_ && !atLineStart_) (void)writeStringToDescriptor("\n", 1);
  }

 private:
  int descriptor_;
  const char* echoName_;
  bool atLineStart_ = true;
  std::string data_;
  std::string echo_;
};

}  // namespace

bool writeAll(int descriptor, const char* data, std::size_t count) {
  while (count > 0) {
    ssize_t put = ::write(descriptor, data, count);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    if (put == 0) {
      // A write of 0 bytes sets no errno, and trying again could loop for ever.
      errno = ENOSPC;
      return false;
    }
    data += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

bool InputCopy::create(const std::string& directory) {
  length_ = 0;
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without O_TMPFILE: a named file, removed at once.
    std::string pattern = directory + "/replyadd-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::unlink(pattern.c_str());
  }
  file_.reset(fd);
  return true;
}

bool InputCopy::fill(FileStream* input, const char* echoName) {
  CopySink sink(file_.get(), echoName);
  // One byte more than a read, for a CR held back from the read before.
  std::vector<char> chunk(kChunkBytes + 1);
  std::int64_t copied = 0;
  bool isCrHeld = false;
  for (;;) {
    std::size_t have = 0;
    if (isCrHeld) chunk[have++] = '\r';
    const ssize_t got = input->read(chunk.data() + have, kChunkBytes);
    if (got < 0) {
      const int readError = errno;
      (void)sink.flush();  // the read's error is the one to report
      errno = readError;
      return false;
    }
    have += static_cast<std::size_t>(got);
    // A CR at the end of a read may pair with the first byte of the next.
    isCrHeld = got > 0 && chunk[have - 1] == '\r';
    if (isCrHeld) --have;
    const std::size_t length = translateCrLf(chunk.data(), have);
    for (std::size_t i = 0; i < length; ++i) {
      if (!sink.add(chunk[i])) return false;
    }
    copied += static_cast<std::int64_t>(length);
    if (got == 0) break;
  }
  if (!sink.flush()) return false;
  sink.endEcho();
  length_ = copied;
  return true;
}

bool InputCopy::copyTo(int descriptor) const {
  std::vector<char> chunk(kChunkBytes);
  std::int64_t left = length_;
  off_t offset = 0;
  while (left > 0) {
    const std::size_t want = left < static_cast<std::int64_t>(chunk.size())
                                 ? static_cast<std::size_t>(left)
                                 : chunk.size();
    // pread takes its own offset and does not move the file position, so the copy can be written
    // out repeatedly. A length of 10000 is read as 4096, 4096 and 1808 bytes if no read is short.
    ssize_t got = ::pread(file_.get(), chunk.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    if (!writeAll(descriptor, chunk.data(), static_cast<std::size_t>(got)))
      return false;
    offset += got;
    left -= got;
  }
  return true;
}
