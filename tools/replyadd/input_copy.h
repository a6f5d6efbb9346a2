#pragma once
// The temporary copy of the input: the whole message is read before the run
// waits for the packet, so a slow writer on the input never holds the lock.

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

class FileStream;

// An anonymous temporary file, removed by the system when it is closed.
// One thread uses it.
class InputCopy {
 public:
  // Creates the file in directory (the caller passes TMPDIR or "/tmp").
  // Returns false with errno set on failure.
  [[nodiscard]] bool create(const std::string& directory);

  // Copies every byte of input (opened in binary mode) up to its end, with
  // text-mode line ends: each CR LF becomes LF. A Ctrl-Z is a byte like
  // any other (an end mark belongs to another platform's text files). With
  // echoName, every copied character also goes to standard output, each
  // line preceded by echoName + ": ". Returns false with errno set when
  // reading or writing fails.
  [[nodiscard]] bool fill(FileStream* input, const char* echoName);

  std::int64_t length() const { return length_; }

  // Writes the whole copy to descriptor, in chunks of 4096 bytes. Returns
  // false with errno set on failure (EIO when the copy is shorter than its
  // length).
  [[nodiscard]] bool copyTo(int descriptor) const;

 private:
  UniqueFd file_;
  std::int64_t length_ = 0;
};

// Writes count bytes to descriptor, continuing after short writes. Returns
// false with errno set (ENOSPC for a write that stored nothing).
[[nodiscard]] bool writeAll(int descriptor, const char* data,
                            std::size_t count);
