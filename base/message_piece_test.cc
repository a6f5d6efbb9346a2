#include "base/message_piece.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_stream.h"

namespace {

// The pieces readMessagePiece gives for bytes with limit and maxChars, each
// with the count it consumed, until it gives 0.
std::vector<std::pair<std::string, long>> pieces(const std::string& bytes,
                                                 long limit,
                                                 std::size_t maxChars) {
  MemoryStream stream;
  EXPECT_TRUE(stream.openTemp(4096));
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
            stream.write(bytes.data(), bytes.size()));
  EXPECT_EQ(0, stream.seek(0, 0));
  std::vector<std::pair<std::string, long>> out;
  std::string piece;
  long total = 0;
  while (long consumed =
             readMessagePiece(&stream, limit - total, maxChars, &piece)) {
    out.emplace_back(piece, consumed);
    total += consumed;
  }
  EXPECT_EQ(total, stream.tell());  // what was consumed, and no more
  return out;
}

using Pieces = std::vector<std::pair<std::string, long>>;

TEST(MessagePiece, EndsAtLineFeedLimitAndLength) {
  struct Case {
    const char* name;
    std::string bytes;
    long limit;
    std::size_t maxChars;
    Pieces expected;
  };
  const Case cases[] = {
      {"lines",
       "a\nbc\n\nd",
       100,
       10,
       {{"a\n", 2}, {"bc\n", 3}, {"\n", 1}, {"d", 1}}},
      {"limit inside a line", "abcdef\nxyz\n", 4, 10, {{"abcd", 4}}},
      {"limit at the line feed", "ab\nnext", 3, 10, {{"ab\n", 3}}},
      {"long line in pieces",
       "abcdefg\nh\n",
       100,
       3,
       {{"abc", 3}, {"def", 3}, {"g\n", 2}, {"h\n", 2}}},
      // NUL bytes are dropped but count towards the limit, not the length.
      {"NULs", std::string("a\0b\0\0c\n", 7), 100, 3, {{"abc", 6}, {"\n", 1}}},
      {"NULs at the limit", std::string("ab\0\0cd", 6), 4, 10, {{"ab", 4}}},
      {"only NULs", std::string("\0\0\n", 3), 100, 10, {{"\n", 3}}},
      {"CR kept", "a\r\nb", 100, 10, {{"a\r\n", 3}, {"b", 1}}},
      {"zero limit", "abc", 0, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, pieces(c.bytes, c.limit, c.maxChars));
  }
}

TEST(MessagePiece, ReadsAcrossTheStreamsReadAhead) {
  // Lines longer than the stream's read-ahead, with NULs at its edges.
  std::string bytes;
  for (int i = 0; i < 5; ++i) {
    bytes += std::string(40000 + i, static_cast<char>('a' + i));
    bytes += std::string(1, '\0') + "\n";
  }
  Pieces expected;
  for (int i = 0; i < 5; ++i) {
    expected.emplace_back(
        std::string(40000 + i, static_cast<char>('a' + i)) + "\n", 40002 + i);
  }
  EXPECT_EQ(expected, pieces(bytes, 1L << 30, 1U << 20));
}

}  // namespace
