/*
 * Reads the pieces a reply message file is made of: header lines, batch length lines and binary
 * length prefixes, and works out the file's name. readHeaderLine charges the bytes it takes
 * against the caller's budget, and findHeader runs on it so that a lookup ends within one message
 * and then seeks back. The length readers only decode; whether that many bytes really follow is
 * left to their caller.
 */
#include "reply/replies_file.h"

// How it works: REPLIES lines are split by parseRepliesLine
// (packet/packet_lines.h); the message files are read through FileStream, whose
// binary mode leaves every byte as it is, so the lengths in the files count
// exactly the bytes that follow.

#include <charconv>
#include <climits>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/file_stream.h"
#include "packet/frame_length.h"

bool readHeaderLine(FileStream* file, long* left, std::string* line) {
  line->clear();
  // An empty line and the end of input both leave *line empty; isAny tells them apart, so a lone
  // LF still returns true.
  bool isAny = false;
  while (*left > 0) {
    const int c = file->getChar();
    if (c < 0) break;
    --*left;
    isAny = true;
    if (c == '\n') break;
    if (c == '\r' || c == '\0') continue;
    if (line->size() < kMaxHeaderLineChars)
      line->push_back(static_cast<char>(c));
  }
  return isAny;
}

std::optional<std::string> findHeader(FileStream* file, std::string_view name,
                                      long limit) {
  const long start = file->tell();
  std::optional<std::string> value;
  std::string line;
  // With LONG_MAX as the budget, a negative limit leaves only an empty line or the end of the file
  // to stop the search.
  long left = limit < 0 ? LONG_MAX : limit;
  while (readHeaderLine(file, &left, &line) && !line.empty()) {
    if (isHeaderLine(line, name)) {
      // Skips the name, the colon and one blank: for "From: first" the value starts at 4 + 2 = 6.
      value = line.substr(name.size() + 2);
      break;
    }
  }
  (void)file->seek(start, 0);
  return value;
}

std::optional<long> parseBatchHeader(std::string_view line, bool acceptRmail) {
  const bool isRnews = line.starts_with(kRnewsHeader);
  if (!isRnews && !(acceptRmail && line.starts_with(kRmailHeader))) {
    return std::nullopt;
  }
  // Both prefixes are nine characters long, so this one size also cuts "#! rmail ".
  std::string_view number = line.substr(kRnewsHeader.size());
  long length = 0;
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), length);
  // from_chars reports overflow as an error but accepts a minus sign, hence the extra test. Empty
  // text gives end == number.data(), which short-circuits before number[0] is read.
  if (error != std::errc() || end == number.data() || number[0] == '-') {
    return std::nullopt;
  }
  for (const char* p = end; p != number.data() + number.size(); ++p) {
    if (!isAsciiSpace(*p)) return std::nullopt;
  }
  return length;
}

bool readFrameLength(FileStream* file, long* length) {
  char bytes[kFrameLengthBytes];
  for (char& byte : bytes) {
    const int c = file->getChar();
    // A prefix cut short leaves *length as it was.
    if (c < 0) return false;
    byte = static_cast<char>(c);
  }
  *length = static_cast<long>(decodeFrameLength(bytes));
  return true;
}

std::string replyFileName(const std::string& baseName) {
  return resolveFileName(baseName + kReplyFileExtension);
}
