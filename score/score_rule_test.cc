#include "score/score_rule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/format.h"

namespace {

constexpr std::time_t kSecondsPerDay = 86400;

enum class Kind {
  HeaderPattern,
  FieldPattern,
  HeaderText,
  Date,
  Lines,
  FieldText
};

struct ShapeCase {
  const char* line;
  std::int32_t score;
  Kind kind;
  // What the rule holds: "" for a whole-line pattern, the prefix of a field
  // pattern, the text of a whole-line text, "prefix|text" of a field text,
  // the sign and number of a date or lines rule.
  const char* detail;
};

std::string describe(Kind kind, ScoreRule* rule) {
  switch (kind) {
    case Kind::HeaderPattern:
      return dynamic_cast<HeaderPatternRule*>(rule) ? "" : "?";
    case Kind::FieldPattern:
      if (auto* r = dynamic_cast<FieldPatternRule*>(rule)) return r->prefix();
      break;
    case Kind::HeaderText:
      if (auto* r = dynamic_cast<HeaderTextRule*>(rule)) return r->text();
      break;
    case Kind::FieldText:
      if (auto* r = dynamic_cast<FieldTextRule*>(rule))
        return r->prefix() + "|" + r->text();
      break;
    case Kind::Date:
      if (auto* r = dynamic_cast<DateRule*>(rule))
        return formatString("%c%u", r->isOlder() ? '>' : '<', r->days());
      break;
    case Kind::Lines:
      if (auto* r = dynamic_cast<LinesRule*>(rule))
        return formatString("%c%u", r->isGreater() ? '>' : '<', r->number());
      break;
  }
  return "another kind of rule";
}

TEST(ParseScoreRule, TriesTheSixShapesInOrder) {
  using K = Kind;
  const ShapeCase cases[] = {
      // Pattern rules on the whole line and on one field.
      {"-100 pattern header: make money", -100, K::HeaderPattern, ""},
      {"-10 pattern header foo", -10, K::HeaderPattern, ""},
      {"-10 pattern header:::x", -10, K::HeaderPattern, ""},
      {"-100 pattern subject: make money", -100, K::FieldPattern, "subject:"},
      {"5 pattern subject:^ re", 5, K::FieldPattern, "subject:"},
      {"-10 patterns: x", -10, K::FieldPattern, "s:"},
      {"-10 pattern : x", -10, K::FieldPattern, ":"},
      {"-10 pattern\tfrom:\tx", -10, K::FieldPattern, "from:"},
      // Whole-line text rules; the keyword may begin a longer word.
      {"-10 header: foo", -10, K::HeaderText, "foo"},
      {"-10 header foo bar", -10, K::HeaderText, "foo bar"},
      {"-10 headers: x", -10, K::HeaderText, "s: x"},
      // Date and lines rules, colon optional.
      {"-60 date: > 30", -60, K::Date, ">30"},
      {"-60 date:<7", -60, K::Date, "<7"},
      {"-10 date > 5", -10, K::Date, ">5"},
      {"-10 date: > 5 days", -10, K::Date, ">5"},
      {"-1 lines: > 100", -1, K::Lines, ">100"},
      {"-1 lines < 3", -1, K::Lines, "<3"},
      {"-1 lines: > 99999999999", -1, K::Lines, ">4294967295"},
      // Numbers are unsigned 32-bit: a negative one wraps around.
      {"-1 lines: > -5", -1, K::Lines, ">4294967291"},
      {"-1 date: < -1", -1, K::Date, "<4294967295"},
      // Field text rules: colons optional, a blank before the colon makes
      // the colon part of the text.
      {"-10 subject: foo", -10, K::FieldText, "subject:|foo"},
      {"-10 subject:foo", -10, K::FieldText, "subject:|foo"},
      {"-10 subject::  foo", -10, K::FieldText, "subject:|foo"},
      {"-10 subject foo", -10, K::FieldText, "subject:|foo"},
      {"-10 subject : foo", -10, K::FieldText, "subject:|: foo"},
      {"20 from: friend", 20, K::FieldText, "from:|friend"},
      {"+20 from: friend", 20, K::FieldText, "from:|friend"},
      // A date or lines rule without a number is a text rule on its field.
      {"-10 date: soon", -10, K::FieldText, "date:|soon"},
      {"-10 lines: many", -10, K::FieldText, "lines:|many"},
      // So is a pattern rule without a pattern.
      {"-10 pattern subject", -10, K::FieldText, "pattern:|subject"},
      // Scores are clamped to 32 bits.
      {"99999999999 x: y", INT32_MAX, K::FieldText, "x:|y"},
      {"-99999999999 x: y", INT32_MIN, K::FieldText, "x:|y"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.line);
    ParsedRule parsed;
    ASSERT_TRUE(parseScoreRule(c.line, 0, &parsed));
    EXPECT_EQ(c.score, parsed.score);
    EXPECT_EQ(c.detail, describe(c.kind, parsed.rule.get()));
  }
}

TEST(ParseScoreRule, RejectsLinesThatFitNoShape) {
  const char* cases[] = {
      "subject: foo",  // no score
      "quit",
      "}x",
      "-10",      // a score alone
      "-10 foo",  // a score and one word
      "-10 subject:",
      "-10 subject:::",
      "-10 header:",
      "-10 date: 5",     // a sign is required ...
      "-10 date: >< 5",  // ... and only one
      "-10 date: >> 5",
      "-10 lines: <> 5",
      "-10 lines 5",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    ParsedRule parsed;
    EXPECT_FALSE(parseScoreRule(line, 0, &parsed));
  }
}

TEST(ScoreRuleMatches, TextAndPatternRules) {
  struct Case {
    const char* rule;
    const char* line;
    bool isMatch;
  };
  const Case cases[] = {
      // Field rules look behind the colon only; the blank after it counts.
      {"-5 pattern subject: ^re", "subject: re: x", false},
      {"-5 pattern subject: ^ re", "subject: re: x", true},
      {"-5 pattern subject: money$", "subject: make money", true},
      {"-5 pattern subject: subject", "subject: x", false},
      {"-5 pattern subject: x", "subjects: x", false},
      {"-5 pattern subject: x", " subject: x", false},  // a continuation
      {"-5 subject: foo", "subject: a foo b", true},
      {"-5 subject: foo", "keywords: foo", false},
      {"-5 subject: subject", "subject: x", false},
      {"-5 subject : foo", "subject: : foo", true},
      {"-5 subject : foo", "subject: foo", false},
      // Whole-line rules see the field name and continuation lines too.
      {"-5 header: subject", "subject: x", true},
      {"-5 header: foo", "\tfoo bar", true},
      {"-5 pattern header: ^subject: .*money", "subject: easy money", true},
      {"-5 pattern header: ^money", "subject: money", false},
      // A pattern that does not compile never matches.
      {"-1 pattern subject: (", "subject: (", false},
      {"-1 pattern header: x**", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on " + c.line);
    ParsedRule parsed;
    ASSERT_TRUE(parseScoreRule(c.rule, 0, &parsed));
    EXPECT_EQ(c.isMatch, parsed.rule->matches(c.line));
  }
}

TEST(ScoreRuleMatches, LinesRuleComparesStrictly) {
  struct Case {
    const char* rule;
    const char* line;
    bool isMatch;
  };
  const Case cases[] = {
      {"-1 lines: > 100", "lines: 100", false},
      {"-1 lines: > 100", "lines: 101", true},
      {"-1 lines: < 100", "lines: 99", true},
      {"-1 lines: < 100", "lines: 100", false},
      {"-1 lines: > 100", "lines:101", true},
      {"-1 lines: > 100", "lines:   \t101 more", true},
      {"-1 lines: > 100", "lines: many", false},
      {"-1 lines: > 100", "lines:", false},
      {"-1 lines: > 100", "xlines: 500", false},
      {"-1 lines: > 100", "lines : 500", false},
      {"-1 lines: > 4294967294", "lines: 99999999999", true},
      {"-1 lines: < 4294967295", "lines: 99999999999", false},
      {"-1 lines: < 4294967295", "lines: -5", true},  // 4294967291
      {"-1 lines: > 4294967290", "lines: -5", true},
      {"-1 lines: > 4294967291", "lines: -5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on " + c.line);
    ParsedRule parsed;
    ASSERT_TRUE(parseScoreRule(c.rule, 0, &parsed));
    EXPECT_EQ(c.isMatch, parsed.rule->matches(c.line));
  }
}

// Local midnight at the start of a day, as the Date rule computes it.
std::time_t localMidnight(int year, int month, int day) {
  std::tm moment{};
  moment.tm_year = year - 1900;
  moment.tm_mon = month - 1;
  moment.tm_mday = day;
  moment.tm_isdst = -1;
  return std::mktime(&moment);
}

TEST(DateHeaderDay, ReadsTheFourForms) {
  struct Case {
    const char* line;
    int year, month, day;  // year 0: no day
  };
  const Case cases[] = {
      {"date: wed, 23 oct 1996 09:15:00 gmt", 1996, 10, 23},
      {"date: wed, 23 oct 96 09:15:00 gmt", 1996, 10, 23},
      {"date: 23 oct 1996 09:15 gmt", 1996, 10, 23},
      {"date: wed oct 23 09:15:00 1996", 1996, 10, 23},
      {"date: wednesday, october 23, 1996 9:15", 1996, 10, 23},
      {"date: wed,  23   oct 1996 09:15:00", 1996, 10, 23},
      {"date:  23 oct 1996 x", 1996, 10, 23},
      {"date: fri, 1 jan 05 00:00:00 +0100", 2005, 1, 1},
      {"date: fri, 1 jan 79 00:00", 2079, 1, 1},
      {"date: fri, 1 jan 80 00:00", 1980, 1, 1},
      {"date: sat, 1 jan 2100 00:00", 2100, 1, 1},
      {"date: thu, 1 jan 1970 00:00", 1970, 1, 1},
      {"date: mon, 31 feb 1997 00:00", 1997, 3, 3},  // normalised
      {"date: mon, 7 december 1998 10:00", 1998, 12, 7},
      // The ctime form takes its year from the last of at most nine words.
      {"date: wed oct 23 a b c d 1996 2001", 2001, 10, 23},
      {"date: wed oct 23 a b c d e 2001 1996", 2001, 10, 23},
      // Not a day.
      {"date:\twed, 23 oct 1996 09:15:00 gmt", 0, 0, 0},
      {"date:wed, 23 oct 1996 09:15:00 gmt", 0, 0, 0},
      {"xdate: wed, 23 oct 1996 09:15:00 gmt", 0, 0, 0},
      {"date: wed, 23 okt 1996 09:15:00 gmt", 0, 0, 0},
      {"date: wed, 23 oc 1996 09:15:00 gmt", 0, 0, 0},
      {"date: wed, 23 oct 1969 09:15:00 gmt", 0, 0, 0},
      {"date: wed, 23 oct 2101 09:15:00 gmt", 0, 0, 0},
      {"date: wed, 32 oct 1996 09:15:00 gmt", 0, 0, 0},
      {"date: wed, 0 oct 1996 09:15:00 gmt", 0, 0, 0},
      {"date: 23 oct 1996", 0, 0, 0},  // fewer than four words
      {"subject: wed, 23 oct 1996 09:15:00 gmt", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<std::time_t> day = dateHeaderDay(c.line);
    if (c.year == 0) {
      EXPECT_FALSE(day.has_value());
      continue;
    }
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(localMidnight(c.year, c.month, c.day), *day);
  }
}

TEST(ScoreRuleMatches, DateRuleCountsWholeDaysSinceLoading) {
  const char* header = "date: wed, 23 oct 1996 09:15:00 gmt";
  const std::time_t day = localMidnight(1996, 10, 23);
  // Loaded 30 days and some hours after that midnight: the age is 30.
  const std::time_t loadTime = day + 30 * kSecondsPerDay + 5 * 3600;
  struct Case {
    const char* rule;
    bool isMatch;
  };
  const Case cases[] = {
      {"-1 date: > 29", true}, {"-1 date: > 30", false},
      {"-1 date: < 31", true}, {"-1 date: < 30", false},
      {"-1 date: > 0", true},  {"-1 date: < 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ParsedRule parsed;
    ASSERT_TRUE(parseScoreRule(c.rule, loadTime, &parsed));
    EXPECT_EQ(c.isMatch, parsed.rule->matches(header));
  }
}

TEST(ScoreRuleMatches, DateRuleJudgesEveryLineByItsOwnDay) {
  // The rule remembers its last conversion; each line must still be judged
  // by the day it names, whatever came before it.
  const std::time_t loadTime = localMidnight(1996, 11, 23) + 3600;
  ParsedRule parsed;
  ASSERT_TRUE(parseScoreRule("-1 date: > 30", loadTime, &parsed));
  struct Step {
    const char* line;
    bool isMatch;
  };
  const Step steps[] = {
      {"date: wed, 23 oct 1996 09:15:00 gmt", true},   // 31 days old
      {"date: wed, 23 oct 1996 18:00:00 gmt", true},   // the same day again
      {"date: fri, 22 nov 1996 09:15:00 gmt", false},  // 1 day old
      {"date: wed, 23 oct 1996 09:15:00 gmt", true},
      {"date: sat, 23 nov 2002 09:15:00 gmt", false},  // in the future
      {"date: sat, 23 oct 1996 09:15:00 gmt", true},
      {"date: sat, 31 sep 1996 09:15:00 gmt", true},   // 1 October, 53 days
      {"date: sat, 24 oct 1996 09:15:00 gmt", false},  // 30 days old
      {"date:\twed, 23 oct 1996 09:15:00 gmt", false},
      {"date: wed, 23 oct 1996 09:15:00 gmt", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(step.isMatch, parsed.rule->matches(step.line));
  }
}

TEST(ScoreRuleMatches, DateRuleNeverMatchesTheFutureOrNonDates) {
  const std::time_t loadTime = localMidnight(1996, 10, 22) + 3600;
  const char* lines[] = {
      "date: wed, 23 oct 1996 09:15:00 gmt",  // tomorrow
      "date:\twed, 23 oct 1990 09:15:00 gmt",
      "date: wed, 23 oct 1960 09:15:00 gmt",
      "date: wed, 23 okt 1990 09:15:00 gmt",
      "subject: wed, 23 oct 1990 09:15:00 gmt",
  };
  for (const char* rule : {"-1 date: > 0", "-1 date: < 99999"}) {
    ParsedRule parsed;
    ASSERT_TRUE(parseScoreRule(rule, loadTime, &parsed));
    for (const char* line : lines) {
      SCOPED_TRACE(std::string(rule) + " on " + line);
      EXPECT_FALSE(parsed.rule->matches(line));
    }
  }
  // On the day itself the age is 0.
  ParsedRule today;
  ASSERT_TRUE(parseScoreRule("-1 date: < 1", loadTime, &today));
  EXPECT_TRUE(today.rule->matches("date: 22 oct 1996 23:59 gmt"));
}

}  // namespace
