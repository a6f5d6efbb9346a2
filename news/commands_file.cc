/*
 * Parses "sendme" requests into entries and collects the article ranges that callers report as not
 * served, to be written out again in the same form. Parsing walks one position through the text
 * and has no failure result: a line with an unknown first word becomes an entry carrying that
 * word. UnservedRequests files ranges under the index of their entry, so indexes must come from
 * the same vector it was built with. Ranges may be added in any order and may overlap; they are
 * sorted and joined only when a count or the text is asked for.
 */
#include "news/commands_file.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"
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
  // Empty only when the text is used up, which is what ends the loop in parseCommandsFile.
  return text.substr(start, *pos - start);
}

void skipLine(std::string_view text, std::size_t* pos) {
  // nextWord stops in front of the white space, so after the last word of a line this finds that
  // line's own end and does not swallow the next one.
  const std::size_t end = text.find('\n', *pos);
  *pos = end == std::string_view::npos ? text.size() : end + 1;
}

// Digits at *pos as an article number, cut to the servers' range.
long readDigits(std::string_view text, std::size_t* pos) {
  long value = 0;
  while (*pos < text.size() && isAsciiDigit(text[*pos])) {
    value = value * 10 + (text[*pos] - '0');
    // Cutting at each digit, not after the loop, keeps a long run of digits from overflowing; the
    // remaining digits are still consumed.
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
    // A line end is not a blank, so the list stops there too. "5 10-20 7- x 9" gives 5-5, 10-20
    // and 7-0; the x ends the list and the 9 is skipped.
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
      // The bad line keeps its place among the entries, with no group and no ranges.
      entry.illWord.assign(word);
      skipLine(text, &pos);
      entries.push_back(std::move(entry));
      continue;
    }
    // The group name, on this line or (as "%s" reads it) a later one.
    entry.group.assign(nextWord(text, &pos));
    // The name is empty only at the end of the text, so there is nothing left to read.
    if (!entry.group.empty()) {
      entry.ranges = readRanges(text, &pos);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// A request's range as the numbers it stands for (high < low: low alone;
// 0 is no article).
RequestedRange numbersOf(RequestedRange range) {
  // The high end must be settled before low is raised: 0-0 becomes 1-0, an empty range that keep
  // drops, while the other order would turn it into article 1. 7-0 becomes 7-7 and 0-5 becomes
  // 1-5.
  range.high = std::max(range.high, range.low);
  range.low = std::max(range.low, 1L);
  return range;
}

}  // namespace

UnservedRequests::UnservedRequests(const std::vector<CommandsEntry>* entries)
    : entries_(*entries), kept_(entries->size()) {}

void UnservedRequests::keep(std::size_t entry, long low, long high) {
  low = std::max(low, 1L);
  // An unknown entry or an empty range is ignored without notice, so callers need not check for
  // either.
  if (entry >= kept_.size() || low > high) return;
  std::lock_guard<std::mutex> lock(mutex_);
  kept_[entry].push_back(RequestedRange{low, high});
}

// Takes no lock itself: keep locks mutex_ for each range, and a std::mutex must not be locked
// twice by one thread.
void UnservedRequests::keepWhole(std::size_t entry) {
  if (entry >= entries_.size()) return;
  for (const RequestedRange& range : entries_[entry].ranges) {
    const RequestedRange numbers = numbersOf(range);
    keep(entry, numbers.low, numbers.high);
  }
}

void UnservedRequests::keepRest(std::size_t entry, std::size_t range,
                                long number) {
  if (entry >= entries_.size()) return;
  const std::vector<RequestedRange>& ranges = entries_[entry].ranges;
  for (std::size_t r = range; r < ranges.size(); ++r) {
    const RequestedRange numbers = numbersOf(ranges[r]);
    // number applies only to the range where work stopped. With ranges 10-20 and 30, stopping in
    // the first at 15 keeps 15-20 and 30; a number above 20 leaves only 30.
    keep(entry, r == range ? std::max(number, numbers.low) : numbers.low,
         numbers.high);
  }
  for (std::size_t later = entry + 1; later < entries_.size(); ++later)
    keepWhole(later);
}

// The caller must hold mutex_. Repeating the call changes nothing, and ranges added later are
// merged by the next one.
void UnservedRequests::normalize() {
  for (std::vector<RequestedRange>& ranges : kept_) {
    std::sort(ranges.begin(), ranges.end(),
              [](const RequestedRange& a, const RequestedRange& b) {
                return a.low < b.low;
              });
    std::vector<RequestedRange> joined;
    for (const RequestedRange& range : ranges) {
      // The + 1 also joins neighbours. Sorted ranges 5-7, 7-12, 8-9 and 20-20 become 5-12 and
      // 20-20; the maximum keeps 8-9 from shortening the range that contains it.
      if (!joined.empty() && range.low <= joined.back().high + 1) {
        joined.back().high = std::max(joined.back().high, range.high);
      } else {
        joined.push_back(range);
      }
    }
    ranges.swap(joined);
  }
}

long UnservedRequests::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without joining first, an article kept twice would be counted twice.
  normalize();
  long total = 0;
  for (const std::vector<RequestedRange>& ranges : kept_)
    for (const RequestedRange& range : ranges)
      total += range.high - range.low + 1;
  return total;
}

std::string UnservedRequests::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  normalize();
  std::string text;
  for (std::size_t entry = 0; entry < kept_.size(); ++entry) {
    // An entry with nothing kept gets no line, so the text is empty when no request is left.
    if (kept_[entry].empty() || !entries_[entry].illWord.empty()) continue;
    text.append("sendme ").append(entries_[entry].group);
    for (const RequestedRange& range : kept_[entry]) {
      text.append(range.low == range.high
                      ? formatString(" %ld", range.low)
                      : formatString(" %ld-%ld", range.low, range.high));
    }
    text.push_back('\n');
  }
  return text;
}
