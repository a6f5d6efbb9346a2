#include "base/scan.h"

#include <gtest/gtest.h>

TEST(ScanText, FollowsTheSuiteConventions) {
  struct Case {
    const char* text;
    const char* format;
    int assigned;
    const char* value;  // the string target after the scan
    std::size_t consumed;
  };
  const std::size_t kNone = std::string_view::npos;
  const Case cases[] = {
      // A blank matches any run of white space, also none.
      {"a  b", "%*s %s", 1, "b", 4},
      {"ab", "a b", 0, "", 2},
      // A bracket conversion takes the longest run and may be empty.
      {":rest", "%[^:]", 1, "", 0},
      {"news.group: 1-5", "%[^:! \t\n]", 1, "news.group", 10},
      {"", "%[^:]", -1, "", kNone},
      // %s needs at least one byte and skips white space and line ends.
      {"\n\n  word tail", "%s", 1, "word", 8},
      {"   ", "%s", -1, "", kNone},
      // Widths bound a conversion.
      {"!!x", "%1[:!]", 1, "!", 1},
      {"abcdef", "%3s", 1, "abc", 3},
      // A literal that does not match stops the scan.
      {"a=b", "%[^=]-%s", 1, "a", kNone},
      // Suppressed conversions are not counted but end the -1 case.
      {"x", "%*s%s", 0, "", kNone},
      {"k\tv\tt", "%[^\t]\t%*[^\t]\t%*[^\t]", 1, "k", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " | " + c.format);
    std::string value;
    const ScanTarget targets[] = {&value};
    ScanResult result = scanTargets(c.text, c.format, targets);
    EXPECT_EQ(c.assigned, result.assigned);
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.consumed, result.consumed);
  }
}

TEST(ScanText, ReadsNumbersWithSignAndClamp) {
  long a = 0;
  int n = 0;
  EXPECT_EQ(1, scanText(" \t-42,", "%*[ \t]%ld%n", &a, &n));
  EXPECT_EQ(-42, a);
  EXPECT_EQ(5, n);
  unsigned long big = 0;
  EXPECT_EQ(1, scanText("99999999999999999999999", "%lu", &big));
  EXPECT_EQ(ULONG_MAX, big);
  int small = 0;
  EXPECT_EQ(0, scanText("x1", "%d", &small));
  EXPECT_EQ(-1, scanText("  ", "%d", &small));
  // Number then a second field, the way the score file reads "lines: 20".
  unsigned long lines = 0;
  EXPECT_EQ(1, scanText("lines:   20", "lines: %lu", &lines));
  EXPECT_EQ(20u, lines);
}

TEST(ScanText, ClampsNumbersAtTheirLimitsLikeTheCLibrary) {
  struct Case {
    const char* text;
    long expected;
  };
  const Case signedCases[] = {
      {"9223372036854775807", LONG_MAX},
      {"9223372036854775808", LONG_MAX},
      {"-9223372036854775807", -LONG_MAX},
      {"-9223372036854775808", LONG_MIN},  // the limit itself, no overflow
      {"-9223372036854775809", LONG_MIN},
      {"-99999999999999999999999", LONG_MIN},
      {"-0", 0},
  };
  for (const Case& c : signedCases) {
    SCOPED_TRACE(c.text);
    long value = 1;
    EXPECT_EQ(1, scanText(c.text, "%ld", &value));
    EXPECT_EQ(c.expected, value);
  }
  int small = 0;
  EXPECT_EQ(1, scanText("-2147483648", "%d", &small));
  EXPECT_EQ(INT_MIN, small);
  EXPECT_EQ(1, scanText("-2147483649", "%d", &small));
  EXPECT_EQ(INT_MIN, small);

  struct UnsignedCase {
    const char* text;
    unsigned long expected;
  };
  const UnsignedCase unsignedCases[] = {
      {"18446744073709551615", ULONG_MAX},
      {"18446744073709551616", ULONG_MAX},
      {"-1", ULONG_MAX},  // negated modulo the range, as strtoul
      {"-18446744073709551615", 1},
      {"-99999999999999999999999", ULONG_MAX},  // out of range: the limit
  };
  for (const UnsignedCase& c : unsignedCases) {
    SCOPED_TRACE(c.text);
    unsigned long value = 7;
    EXPECT_EQ(1, scanText(c.text, "%lu", &value));
    EXPECT_EQ(c.expected, value);
  }
}

TEST(ScanText, RejectsTargetsOfTheWrongType) {
  int number = 0;
  EXPECT_EQ(-2, scanText("abc", "%s", &number));
  EXPECT_EQ(-2, scanText("abc", "%s"));
  std::string text;
  EXPECT_EQ(-2, scanText("1", "%ld", &text));
}

TEST(ScanText, ReadsSeveralFieldsAndRanges) {
  std::string a, b, c;
  EXPECT_EQ(
      3, scanText("R0001\tmail\tbn\n", "%[^\t]\t%[^\t]\t%[^\t\n]", &a, &b, &c));
  EXPECT_EQ("R0001", a);
  EXPECT_EQ("mail", b);
  EXPECT_EQ("bn", c);
  std::string digits;
  EXPECT_EQ(1, scanText("12-", "%[0-9]", &digits));
  EXPECT_EQ("12", digits);
  std::string close;
  EXPECT_EQ(1, scanText("]]x", "%[]]", &close));
  EXPECT_EQ("]]", close);
}
