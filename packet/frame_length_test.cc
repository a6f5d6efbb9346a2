/*
 * Checks append, encode and decode against the same expected bytes, so both directions must agree
 * on the order.
 */
#include "packet/frame_length.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(FrameLength, MostSignificantByteFirstBothWays) {
  struct Case {
    std::uint32_t length;
    const char* bytes;
  };
  const Case cases[] = {
      {0, "\x00\x00\x00\x00"},
      {10, "\x00\x00\x00\x0A"},
      {0x0102A0FFu, "\x01\x02\xA0\xFF"},
      {0x80000000u, "\x80\x00\x00\x00"},  // the top bit is no sign
      {UINT32_MAX, "\xFF\xFF\xFF\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The size is given because the fields contain zero bytes; without it the string for 10 would
    // end up empty.
    const std::string expected(c.bytes, kFrameLengthBytes);
    // The leading x shows that appending keeps what the string already holds.
    std::string out = "x";
    appendFrameLength(&out, c.length);
    EXPECT_EQ("x" + expected, out);
    char field[kFrameLengthBytes];
    encodeFrameLength(c.length, field);
    EXPECT_EQ(expected, std::string(field, kFrameLengthBytes));
    EXPECT_EQ(c.length, decodeFrameLength(expected.data()));
  }
}

}  // namespace
