#pragma once
// A reply file in memory whose reads fail (EIO) from a given byte offset on,
// as a failing disk does in the middle of a file. Tests only.

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/file_stream.h"

class FailingReadStream : public MemoryStream {
 public:
  // Holds bytes, positioned at 0; every read at or after failAt fails.
  FailingReadStream(std::string_view bytes, long failAt) : failAt_(failAt) {
    (void)openTemp();
    (void)write(bytes.data(), bytes.size());
    (void)seek(0, 0);
  }

 protected:
  ssize_t rawRead(void* buffer, std::size_t count) override {
    const long at = rawSeek(0, SEEK_CUR);
    if (at >= failAt_) {
      errno = EIO;
      return -1;
    }
    return MemoryStream::rawRead(
        buffer, std::min(count, static_cast<std::size_t>(failAt_ - at)));
  }

 private:
  long failAt_;
};
