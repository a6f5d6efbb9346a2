/*
 * Checks the ASCII helpers mostly through tables of inputs and expected results, with rows chosen
 * at the edges: bytes beside a range, empty text, and numbers at or past the limits of long. Each
 * table loop names its row with SCOPED_TRACE, so a failure shows which input caused it. The last
 * test changes the process's locale and sets it to "C" afterwards.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <climits>
#include <optional>

namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  // Bytes next to the letter ranges and bytes above 127 stay as they are.
  EXPECT_EQ("az@[`{09\xc4\xe4", lowerAscii("AZ@[`{09\xc4\xe4"));
  EXPECT_EQ("AZ@[`{09\xc4\xe4", upperAscii("az@[`{09\xc4\xe4"));
  EXPECT_TRUE(isAsciiLetter('a'));
  EXPECT_TRUE(isAsciiLetter('Z'));
  EXPECT_FALSE(isAsciiLetter('@'));
  EXPECT_FALSE(isAsciiLetter('\xe4'));
}

TEST(Ascii, DigitsAreZeroToNine) {
  for (const char c : {'0', '5', '9'}) EXPECT_TRUE(isAsciiDigit(c)) << c;
  // '/' and ':' are the neighbours of '0' and '9'; '\xb2' is the superscript two of Latin-1, which
  // a locale may class differently.
  for (const char c : {'/', ':', 'a', '\xb2', '\0'})
    EXPECT_FALSE(isAsciiDigit(c)) << int(c);
}

TEST(Ascii, SpaceIsTheCLocalesWhiteSpace) {
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
    EXPECT_TRUE(isAsciiSpace(c)) << int(c);
  }
  // Neighbours of the range, NUL and Latin-1's no-break space are not.
  for (const char c : {'\b', '\x0e', '\0', '\xa0', '\x85', '!'}) {
    EXPECT_FALSE(isAsciiSpace(c)) << int(c);
  }
}

TEST(Ascii, ComparesIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    // One direction only: "XOVER" starts with "xov", but the row with the two swapped expects
    // false because the prefix is longer than the text.
    bool aStartsWithB;
  };
  // "[" and "{" differ by 0x20, just as "A" and "a" do, so folding by setting that bit without a
  // range check would fail here.
  const Case cases[] = {
      {"Message-ID", "message-id", true, true},
      {"XOVER", "xov", false, true},
      {"XREF: host a:1", "xref: ", false, true},
      {"Xref:host", "xref: ", false, false},
      {"Sub", "subject:", false, false},
      {"xov", "XOVER", false, false},
      {"", "", true, true},
      {"\xc4", "\xe4", false, false},  // Latin-1 letters are not folded
      {"[", "{", false, false},        // nor are the bytes beside A-Z, a-z
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(c.equal, equalsIgnoringAsciiCase(c.a, c.b));
    EXPECT_EQ(c.aStartsWithB, startsWithIgnoringAsciiCase(c.a, c.b));
  }
}

TEST(Ascii, ReadsLeadingNumbersLikeAtol) {
  struct Case {
    const char* text;
    long value;
  };
  // A sign ends the search for white space, so "- 5" finds no digit and gives 0. The two longest
  // rows go far past the range, which also checks that digits after the clamp leave the result
  // alone.
  const Case cases[] = {
      {"4711 <id@host>", 4711},
      {"  42", 42},
      {"-7x", -7},
      {"+3", 3},
      {"", 0},
      {"abc", 0},
      {"0012", 12},
      {"\v\f\r\n 5", 5},  // all of the C locale's white space
      {"- 5", 0},         // no blank after the sign
      {"99999999999999999999999", LONG_MAX},
      {"-99999999999999999999999", LONG_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, leadingNumber(c.text));
  }
}

TEST(Ascii, ParsesOurOwnDecimalCounts) {
  struct Case {
    const char* text;
    std::optional<long> value;
  };
  // The 19-digit rows lie on either side of the limit of a 64-bit long: the one ending in 807 is
  // the largest value, the one ending in 808 is one too many.
  const Case cases[] = {
      {"0", 0},
      {"4711", 4711},
      {"0012", 12},
      {"9223372036854775807", LONG_MAX},
      {"9223372036854775808", std::nullopt},  // beyond long
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, parseDecimal(c.text));
  }
}

TEST(Ascii, WritesLowerHexDigits) {
  EXPECT_EQ("", lowerHex(""));
  // The length is given because the text starts with a NUL byte, at which a plain C string would
  // end.
  EXPECT_EQ("00017f80abff",
            lowerHex(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)));
  for (char c : std::string_view("0123456789abcdef"))
    EXPECT_TRUE(isLowerHexDigit(c));
  // These are the bytes just outside 0-9 and a-f, and upper-case letters, which do not count
  // either.
  for (char c : std::string_view("/:@AFG`g")) EXPECT_FALSE(isLowerHexDigit(c));
}

TEST(Ascii, IgnoresTheLocale) {
  // A Latin-1 or UTF-8 locale would fold more than ASCII under tolower.
  for (const char* name : {"C.UTF-8", "en_US.UTF-8", "de_DE.ISO-8859-1"}) {
    // setlocale returns null for a locale that is not installed; such a name is skipped, so the
    // test covers what the machine has.
    if (setlocale(LC_ALL, name) == nullptr) continue;
    SCOPED_TRACE(name);
    EXPECT_FALSE(equalsIgnoringAsciiCase("\xc4", "\xe4"));
    EXPECT_EQ("\xc4", lowerAscii("\xc4"));
  }
  // The locale belongs to the whole process, so it is put back for the tests that run later.
  setlocale(LC_ALL, "C");
}

}  // namespace
