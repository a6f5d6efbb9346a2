#pragma once
// A message file in memory for the tests of the code that sends stored
// messages: the bytes in a MemoryStream, positioned at start.

#include <string>

#include "base/file_stream.h"

class Source {
 public:
  explicit Source(const std::string& bytes, long start = 0) {
    (void)stream.openTemp();  // a memory stream cannot fail to open
    (void)stream.write(bytes.data(), bytes.size());
    (void)stream.seek(start, 0);
  }
  MemoryStream stream;
};
