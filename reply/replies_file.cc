#include "reply/replies_file.h"

// How it works: REPLIES is read like scanf's "%s %s %s" (each field a run
// of non-white characters, white space before it skipped); the message
// files are read through FileStream, whose binary mode leaves every byte as
// it is, so the lengths in the files count exactly the bytes that follow.

#include <charconv>
#include <climits>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/file_stream.h"

namespace {

// Takes the next "%s" field from *text; empty when none is left.
std::string_view nextField(std::string_view* text) {
  std::size_t start = 0;
  while (start < text->size() && isAsciiSpace((*text)[start])) ++start;
  std::size_t end = start;
  while (end < text->size() && !isAsciiSpace((*text)[end])) ++end;
  const std::string_view field = text->substr(start, end - start);
  text->remove_prefix(end);
  return field;
}

}  // namespace

std::optional<RepliesLine> parseRepliesLine(std::string_view line) {
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    field = nextField(&line);
    if (field.empty() || field.size() > kMaxRepliesFieldChars) {
      return std::nullopt;
    }
  }
  return RepliesLine{std::string(fields[0]), std::string(fields[1]),
                     std::string(fields[2])};
}

bool isHeaderLine(std::string_view line, std::string_view name) {
  if (line.size() < name.size() + 2) return false;
  if (!equalsIgnoringAsciiCase(line.substr(0, name.size()), name)) return false;
  const char after = line[name.size() + 1];
  return line[name.size()] == ':' && (after == ' ' || after == '\t');
}

bool readHeaderLine(FileStream* file, long* left, std::string* line) {
  line->clear();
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
  long left = limit < 0 ? LONG_MAX : limit;
  while (readHeaderLine(file, &left, &line) && !line.empty()) {
    if (isHeaderLine(line, name)) {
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
  std::string_view number = line.substr(kRnewsHeader.size());
  long length = 0;
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), length);
  if (error != std::errc() || end == number.data() || number[0] == '-') {
    return std::nullopt;
  }
  for (const char* p = end; p != number.data() + number.size(); ++p) {
    if (!isAsciiSpace(*p)) return std::nullopt;
  }
  return length;
}

bool readFrameLength(FileStream* file, long* length) {
  unsigned char bytes[4];
  for (unsigned char& byte : bytes) {
    const int c = file->getChar();
    if (c < 0) return false;
    byte = static_cast<unsigned char>(c);
  }
  *length = (static_cast<long>(bytes[0]) << 24) |
            (static_cast<long>(bytes[1]) << 16) |
            (static_cast<long>(bytes[2]) << 8) | static_cast<long>(bytes[3]);
  return true;
}

std::string replyFileName(const std::string& baseName) {
  return resolveFileName(baseName + kReplyFileExtension);
}
