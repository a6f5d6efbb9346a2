#include "news/commands_file.h"

#include "base/ascii.h"
#include "news/newsrc.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSendme(std::string_view word) {
  return equalsIgnoringAsciiCase(word, "sendme");
}

// The next word ("%s": white space, line ends included, skipped first).
std::string_view nextWord(std::string_view text, std::size_t* pos) {
  while (*pos < text.size() && isAsciiSpace(text[*pos])) ++*pos;
  const std::size_t start = *pos;
  while (*pos < text.size() && !isAsciiSpace(text[*pos])) ++*pos;
  return text.substr(start, *pos - start);
}

void skipLine(std::string_view text, std::size_t* pos) {
  const std::size_t end = text.find('\n', *pos);
  *pos = end == std::string_view::npos ? text.size() : end + 1;
}

// Digits at *pos as an article number, cut to the servers' range.
long readDigits(std::string_view text, std::size_t* pos) {
  long value = 0;
  while (*pos < text.size() && isAsciiDigit(text[*pos])) {
    value = value * 10 + (text[*pos] - '0');
    if (value > kMaxArticleNumber) value = kMaxArticleNumber;
    ++*pos;
  }
  return value;
}

bool isDigitAt(std::string_view text, std::size_t pos) {
  return pos < text.size() && isAsciiDigit(text[pos]);
}

// The number list after the group name, up to the first text that is not
// a number; the rest of the line is skipped.
std::vector<RequestedRange> readRanges(std::string_view text,
                                       std::size_t* pos) {
  std::vector<RequestedRange> ranges;
  for (;;) {
    while (*pos < text.size() && isBlank(text[*pos])) ++*pos;
    if (!isDigitAt(text, *pos)) break;
    RequestedRange range;
    range.low = readDigits(text, pos);
    range.high = range.low;
    if (*pos < text.size() && text[*pos] == '-') {
      ++*pos;
      // "7-" without a second number asks for 7 alone.
      range.high = isDigitAt(text, *pos) ? readDigits(text, pos) : 0;
    }
    ranges.push_back(range);
  }
  skipLine(text, pos);
  return ranges;
}

}  // namespace

std::vector<CommandsEntry> parseCommandsFile(std::string_view text) {
  std::vector<CommandsEntry> entries;
  std::size_t pos = 0;
  for (;;) {
    const std::string_view word = nextWord(text, &pos);
    if (word.empty()) break;
    CommandsEntry entry;
    if (!isSendme(word)) {
      entry.illWord.assign(word);
      skipLine(text, &pos);
      entries.push_back(std::move(entry));
      continue;
    }
    // The group name, on this line or (as "%s" reads it) a later one.
    entry.group.assign(nextWord(text, &pos));
    if (!entry.group.empty()) {
      entry.ranges = readRanges(text, &pos);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}
