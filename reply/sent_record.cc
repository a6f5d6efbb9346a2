#include "reply/sent_record.h"

// How it works: the record is a text file of lines
// "<file>\t<offset>\t<length>\t<16 hex digits>\n". It is read whole at the
// start; only lines with their line feed count, so that the one line a kill
// may have cut short (the last one) is never taken for an entry. The first
// entry of a run goes after a line feed when the file ended without one.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/file_replace.h"
#include "base/format.h"

namespace {

inline constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
inline constexpr std::size_t kDigestChars = 16;

bool parseCount(std::string_view text, long* value) {
  const std::optional<long> parsed = parseDecimal(text);
  if (parsed) *value = *parsed;
  return parsed.has_value();
}

bool parseDigest(std::string_view text, std::uint64_t* value) {
  if (text.size() != kDigestChars) return false;
  for (char c : text) {
    if (!isLowerHexDigit(c)) return false;
  }
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::uint64_t messageDigest(std::string_view bytes, std::uint64_t digest) {
  for (char c : bytes) {
    digest ^= static_cast<unsigned char>(c);
    digest *= kFnvPrime;
  }
  return digest;
}

bool fileDigest(FileStream* file, long offset, long length,
                std::uint64_t* digest) {
  if (file->seek(offset, 0) != offset) return false;
  // Through the stream's read-ahead: the sender steps back to the message
  // afterwards and finds it still buffered, instead of reading it again.
  std::uint64_t value = kDigestStart;
  long left = length;
  while (left > 0) {
    const std::string_view ahead = file->readAhead();
    if (ahead.empty()) return false;
    const std::size_t used =
        std::min(ahead.size(), static_cast<std::size_t>(left));
    value = messageDigest(ahead.substr(0, used), value);
    file->take(used);
    left -= static_cast<long>(used);
  }
  *digest = value;
  return true;
}

std::string sentRecordLine(const SentMessage& message) {
  return formatString("%s\t%ld\t%ld\t%016llx\n", message.fileName.c_str(),
                      message.offset, message.length,
                      static_cast<unsigned long long>(message.digest));
}

bool parseSentRecordLine(std::string_view line, SentMessage* message) {
  if (!line.ends_with('\n')) return false;
  line.remove_suffix(1);
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t tab = line.find('\t');
    if ((i < 3) == (tab == std::string_view::npos)) return false;
    fields[i] = line.substr(0, tab);
    if (i < 3) line.remove_prefix(tab + 1);
  }
  if (fields[0].empty() || fields[0].find('\n') != std::string_view::npos) {
    return false;
  }
  SentMessage parsed;
  parsed.fileName = std::string(fields[0]);
  if (!parseCount(fields[1], &parsed.offset) ||
      !parseCount(fields[2], &parsed.length) ||
      !parseDigest(fields[3], &parsed.digest)) {
    return false;
  }
  *message = std::move(parsed);
  return true;
}

bool SentRecord::load(const std::string& path) {
  path_ = path;
  std::string bytes;
  if (!readWholePacketFile(path, &bytes)) return errno == ENOENT;
  endsWithLineFeed_ = bytes.empty() || bytes.back() == '\n';
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) break;  // cut short by a kill
    const std::string_view line(bytes.data() + at, end + 1 - at);
    SentMessage message;
    if (parseSentRecordLine(line, &message) &&
        lines_.insert(std::string(line)).second) {
      order_.emplace_back(line);
    }
    at = end + 1;
  }
  return true;
}

bool SentRecord::has(const SentMessage& message) const {
  return lines_.count(sentRecordLine(message)) != 0;
}

bool SentRecord::add(const SentMessage& message) {
  std::string line = sentRecordLine(message);
  if (!file_.isOpen()) {
    // A packet file: never written through a link planted in its place.
    if (!file_.openPacketFile(path_, FileStream::kWrite, true,
                              PacketOpen::CreateOrKeep)) {
      return false;
    }
  }
  // A line cut short by a kill is closed first, so that it stays apart.
  const std::string text = endsWithLineFeed_ ? line : "\n" + line;
  if (file_.write(text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    if (errno == 0) errno = ENOSPC;
    return false;
  }
  endsWithLineFeed_ = true;
  isAdded_ = true;
  if (lines_.insert(line).second) order_.push_back(std::move(line));
  return true;
}

bool SentRecord::finish() {
  if (isAdded_ && !file_.sync()) return false;
  file_.close();
  std::string kept;
  bool isDropped = false;
  std::map<std::string, bool> isPresent;  // one access(2) per message file
  for (const std::string& line : order_) {
    SentMessage message;
    (void)parseSentRecordLine(line, &message);  // every stored line parses
    const auto [known, isNew] = isPresent.try_emplace(message.fileName);
    if (isNew) known->second = ::access(message.fileName.c_str(), F_OK) == 0;
    if (known->second) {
      kept += line;
    } else {
      isDropped = true;
    }
  }
  if (!isDropped && !kept.empty()) return true;
  if (kept.empty()) return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  return replaceFile(path_, kept, FileReplaceOptions{.isBinary = true});
}
