#pragma once
// Appending to the reply files: a line to REPLIES and one entry to a reply
// message file. A failed append takes back what it wrote, so the file is
// left as it was (a file it created is removed).

#include <cstdint>
#include <string>
#include <string_view>

#include "packet/frame_length.h"

class InputCopy;

// The separator written before a message of length bytes: for type 'u' the
// line "#! rnews %ld\n" (mail and news alike), else the length as 4 bytes,
// most significant first. Requires: for 'b' and 'B', length <=
// kMaxFrameLength.
std::string entrySeparator(char type, std::int64_t length);

// What went wrong in an append.
enum class AppendStatus {
  Ok,
  CannotOpen,   // the file cannot be opened for appending
  CannotWrite,  // writing failed (a full disk); the file is as it was
};

// Appends text to path (binary, created with mode 0600 when missing).
// errno is set after a failure.
AppendStatus appendText(const std::string& path, std::string_view text);

// Appends one entry of type with the message in copy to path. errno is set
// after a failure (EFBIG for a message too long for a binary entry).
AppendStatus appendEntry(const std::string& path, char type,
                         const InputCopy& copy);
