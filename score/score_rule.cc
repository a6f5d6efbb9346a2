#include "score/score_rule.h"

// Rule lines are read with the suite's scan conventions (base/scan.h): a
// bracket conversion may take an empty run and fails only at the end of the
// input, so a field name may be empty and a shape whose final "%[^\n]" finds
// nothing left does not fit. The order of the shapes is what makes
// "-10 date: soon" a text rule on the Date header and "-10 patterns: x" a
// pattern rule on the field "s": keep it.

#include <array>
#include <climits>
#include <cstdint>

#include "base/ascii.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/scan.h"

namespace {

bool searchCompiled(const Pattern* pattern, std::string_view subject) {
  if (pattern == nullptr) return false;  // did not compile: never matches
  return pattern->search(subject);
}

std::int32_t clampToInt32(long value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// Numbers of days and lines are unsigned longs of 32 bits, as the score
// file's format has always read them: "%u" reads exactly that (a value too
// large becomes 4294967295, a negative one wraps around as in strtoul).
static_assert(sizeof(unsigned) == sizeof(std::uint32_t));

// A field name's prefix: the name and its colon.
std::string fieldPrefix(std::string_view field) {
  return formatString("%.*s:", static_cast<int>(field.size()), field.data());
}

bool startsWithLetter(std::string_view word) {
  return word[0] >= 'a' && word[0] <= 'z';
}

bool startsWithDigit(std::string_view word) {
  return word[0] >= '0' && word[0] <= '9';
}

// Month 0..11 from the first three letters of word, or -1.
int monthOf(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun",
      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() < 3) return -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (word.substr(0, 3) == kMonths[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

HeaderPatternRule::HeaderPatternRule(const std::string& pattern)
    : pattern_(Pattern::compile(pattern)) {}

bool HeaderPatternRule::matches(std::string_view line) const {
  return searchCompiled(pattern_.get(), line);
}

FieldPatternRule::FieldPatternRule(std::string_view field,
                                   const std::string& pattern)
    : prefix_(fieldPrefix(field)), pattern_(Pattern::compile(pattern)) {}

bool FieldPatternRule::matches(std::string_view line) const {
  if (!line.starts_with(prefix_)) return false;
  return searchCompiled(pattern_.get(), line.substr(prefix_.size()));
}

bool HeaderTextRule::matches(std::string_view line) const {
  return line.find(text_) != std::string_view::npos;
}

FieldTextRule::FieldTextRule(std::string_view field, std::string_view text)
    : prefix_(fieldPrefix(field)), text_(text) {}

bool FieldTextRule::matches(std::string_view line) const {
  if (!line.starts_with(prefix_)) return false;
  return line.substr(prefix_.size()).find(text_) != std::string_view::npos;
}

std::optional<CalendarDay> parseDateHeader(std::string_view line) {
  constexpr std::string_view kPrefix = "date: ";
  constexpr std::size_t kMaxWords = 9;  // words after them are not looked at
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());

  // Words are separated by runs of blanks (tabs stay inside words).
  std::array<std::string_view, kMaxWords> words;
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < kMaxWords) {
    at = rest.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    std::size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    words[count++] = rest.substr(at, end - at);
    at = end;
  }
  if (count < 4) return std::nullopt;

  std::string_view day, month, year;
  if (startsWithLetter(words[0]) && startsWithDigit(words[1])) {
    day = words[1], month = words[2], year = words[3];  // wed, 23 oct 1996
  } else if (startsWithDigit(words[0]) && startsWithLetter(words[1])) {
    day = words[0], month = words[1], year = words[2];  // 23 oct 1996
  } else if (words[2].find(',') != std::string_view::npos) {
    day = words[2], month = words[1], year = words[3];  // october 23, 1996
  } else {
    day = words[2], month = words[1], year = words[count - 1];  // ctime form
  }

  const int monthIndex = monthOf(month);
  if (monthIndex < 0) return std::nullopt;
  const long dayNumber = leadingNumber(day);
  long yearNumber = leadingNumber(year);
  if (yearNumber <= 79)
    yearNumber += 2000;
  else if (yearNumber <= 99)
    yearNumber += 1900;
  if (yearNumber < 1970 || yearNumber > 2100) return std::nullopt;
  if (dayNumber < 1 || dayNumber > 31) return std::nullopt;
  return CalendarDay{static_cast<int>(yearNumber), monthIndex,
                     static_cast<int>(dayNumber)};
}

std::optional<std::time_t> midnightOf(const CalendarDay& day) {
  // Local midnight; the calendar conversion normalises 31 February.
  std::tm moment{};
  moment.tm_mday = day.day;
  moment.tm_mon = day.month;
  moment.tm_year = day.year - 1900;
  moment.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&moment);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return seconds;
}

std::optional<std::time_t> dateHeaderDay(std::string_view line) {
  const std::optional<CalendarDay> day = parseDateHeader(line);
  if (!day) return std::nullopt;
  return midnightOf(*day);
}

bool DateRule::matches(std::string_view line) const {
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::optional<CalendarDay> day = parseDateHeader(line);
  if (!day) return false;
  std::time_t midnight;
  {
    // The C library serialises its calendar conversions anyway.
    MutexLock lock(cacheLock_);
    if (cachedDay_ != day) {
      const std::optional<std::time_t> converted = midnightOf(*day);
      if (!converted) return false;
      cachedDay_ = day;
      cachedMidnight_ = *converted;
    }
    midnight = cachedMidnight_;
  }
  // A future date never matches.
  if (midnight > loadTime_) return false;
  const std::int64_t age =
      (static_cast<std::int64_t>(loadTime_) - midnight) / kSecondsPerDay;
  return isOlder_ ? age > static_cast<std::int64_t>(days_)
                  : age < static_cast<std::int64_t>(days_);
}

bool LinesRule::matches(std::string_view line) const {
  unsigned lines = 0;
  if (scanText(line, "lines: %u", &lines) != 1) return false;
  return isGreater_ ? lines > number_ : lines < number_;
}

bool parseScoreRule(std::string_view line, std::time_t loadTime,
                    ParsedRule* parsed) {
  long score = 0;
  std::string field;
  std::string rest;
  std::string sign;
  unsigned number = 0;
  std::unique_ptr<ScoreRule> rule;

  if (scanText(line, "%ld pattern header%*[:] %[^\n]", &score, &rest) == 2) {
    rule = std::make_unique<HeaderPatternRule>(rest);
  } else if (scanText(line, "%ld pattern %[^ \t:]%*[:] %[^\n]", &score, &field,
                      &rest) == 3) {
    rule = std::make_unique<FieldPatternRule>(field, rest);
  } else if (scanText(line, "%ld header%*[:] %[^\n]", &score, &rest) == 2) {
    rule = std::make_unique<HeaderTextRule>(rest);
  } else if (scanText(line, "%ld date%*[:] %[<>] %u", &score, &sign, &number) ==
             3) {
    if (sign != "<" && sign != ">") return false;
    rule = std::make_unique<DateRule>(sign == ">", number, loadTime);
  } else if (scanText(line, "%ld lines%*[:] %[<>] %u", &score, &sign,
                      &number) == 3) {
    if (sign != "<" && sign != ">") return false;
    rule = std::make_unique<LinesRule>(sign == ">", number);
  } else if (scanText(line, "%ld %[^ \t:]%*[:] %[^\n]", &score, &field,
                      &rest) == 3) {
    rule = std::make_unique<FieldTextRule>(field, rest);
  } else {
    return false;
  }
  parsed->rule = std::move(rule);
  parsed->score = clampToInt32(score);
  return true;
}
