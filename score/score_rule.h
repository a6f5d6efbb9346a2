#pragma once
// The rules of a score-file section: six kinds of test on one header line,
// and the parser that turns a rule line into one of them.
//
// A rule sees header lines already in lower case. Rules are built while the
// score file loads and are then used under the score file's lock; the
// pattern rules take the pattern lock around their compile and search.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "score/pattern.h"

// One test on a header line. Immutable once built, so any number of threads
// may test one rule at once.
class ScoreRule {
 public:
  virtual ~ScoreRule() = default;
  // True when the rule holds for line, one header line in lower case.
  virtual bool matches(std::string_view line) const = 0;
};

// The pattern is found anywhere in the whole line, name and colon included.
class HeaderPatternRule : public ScoreRule {
 public:
  // A pattern that does not compile never matches.
  explicit HeaderPatternRule(const std::string& pattern);
  bool matches(std::string_view line) const override;
  bool hasPattern() const { return pattern_ != nullptr; }

 private:
  std::unique_ptr<Pattern> pattern_;
};

// The line begins with "field:" and the pattern is found in the rest, which
// starts right after the colon (a blank after it included).
class FieldPatternRule : public ScoreRule {
 public:
  FieldPatternRule(std::string_view field, const std::string& pattern);
  bool matches(std::string_view line) const override;
  const std::string& prefix() const { return prefix_; }
  bool hasPattern() const { return pattern_ != nullptr; }

 private:
  std::string prefix_;
  std::unique_ptr<Pattern> pattern_;
};

// The text occurs anywhere in the whole line.
class HeaderTextRule : public ScoreRule {
 public:
  explicit HeaderTextRule(std::string_view text) : text_(text) {}
  bool matches(std::string_view line) const override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The line begins with "field:" and the text occurs in the rest.
class FieldTextRule : public ScoreRule {
 public:
  FieldTextRule(std::string_view field, std::string_view text);
  bool matches(std::string_view line) const override;
  const std::string& prefix() const { return prefix_; }
  const std::string& text() const { return text_; }

 private:
  std::string prefix_;
  std::string text_;
};

// A day as a Date header names it: year (1970..2100), month 0..11 and day
// of the month 1..31, not yet normalised (31 February stays as it is).
struct CalendarDay {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const CalendarDay&) const = default;
};

// The line is a Date header whose day is more (isOlder) or fewer days ago
// than days, counted from loadTime, the moment the score file was loaded.
// Remembers the last day it converted, so that the Date lines of a group's
// articles, mostly of the same few days, do not each cost a calendar
// conversion (which reads the time-zone file's status every time); that
// memory is shared by the threads under a lock of its own.
class DateRule : public ScoreRule {
 public:
  DateRule(bool isOlder, std::uint32_t days, std::time_t loadTime)
      : isOlder_(isOlder), days_(days), loadTime_(loadTime) {}
  bool matches(std::string_view line) const override;
  bool isOlder() const { return isOlder_; }
  std::uint32_t days() const { return days_; }

 private:
  bool isOlder_;
  std::uint32_t days_;
  std::time_t loadTime_;
  mutable Mutex cacheLock_;
  mutable std::optional<CalendarDay> cachedDay_;  // Guarded by cacheLock_.
  mutable std::time_t cachedMidnight_ = 0;        // Guarded by cacheLock_.
};

// The line reads "lines: <count>" and the count is greater (isGreater) or
// less than number; equal never matches.
class LinesRule : public ScoreRule {
 public:
  LinesRule(bool isGreater, std::uint32_t number)
      : isGreater_(isGreater), number_(number) {}
  bool matches(std::string_view line) const override;
  bool isGreater() const { return isGreater_; }
  std::uint32_t number() const { return number_; }

 private:
  bool isGreater_;
  std::uint32_t number_;
};

// A rule line's rule and its signed score.
struct ParsedRule {
  std::unique_ptr<ScoreRule> rule;
  std::int32_t score = 0;
};

// Parses one rule line (trimmed and lower-cased) by the six shapes, tried in
// this order, the first that fits deciding:
//   "%ld pattern header%*[:] %[^\n]"     HeaderPatternRule
//   "%ld pattern %[^ \t:]%*[:] %[^\n]"   FieldPatternRule
//   "%ld header%*[:] %[^\n]"             HeaderTextRule
//   "%ld date%*[:] %[<>] %u"             DateRule
//   "%ld lines%*[:] %[<>] %u"            LinesRule
//   "%ld %[^ \t:]%*[:] %[^\n]"           FieldTextRule
// Returns true with *parsed filled, or false when the line fits no shape or
// a date or lines rule has a sign other than one "<" or ">". A score beyond
// the 32-bit range is clamped to it, as is a number of days or lines; the
// numbers are unsigned 32-bit, so a negative one wraps around as strtoul
// wraps it ("-5" is 4294967291).
[[nodiscard]] bool parseScoreRule(std::string_view line, std::time_t loadTime,
                                  ParsedRule* parsed);

// The day named by a Date header line in lower case ("date: " with exactly
// one blank, then one of the forms 'wed, 23 oct 1996 09:15:00 gmt',
// '23 oct 1996 09:15 gmt', 'wednesday, october 23, 1996 9:15' and
// 'wed oct 23 09:15:00 1996'), as the local midnight that begins it in
// seconds since 1970. Two-digit years below 80 are 20xx, from 80 on 19xx;
// the year must lie in 1970..2100 and the day in 1..31. Returns nothing for
// any other line.
std::optional<std::time_t> dateHeaderDay(std::string_view line);

// The same in two steps: the day that the line names, and its local
// midnight (nothing when the calendar conversion fails).
std::optional<CalendarDay> parseDateHeader(std::string_view line);
std::optional<std::time_t> midnightOf(const CalendarDay& day);
