/*
 * Runs translateCrLf over a table of inputs, each row once with the list of LF positions and once
 * without it, and expects the same length and bytes from both calls.
 */
#include "base/line_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TranslateCrLf, TurnsPairsIntoLfAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    std::vector<std::size_t> pairLfs;  // output indexes, base 100
  };
  // The NUL row passes explicit lengths, because a string built from the bare literal would end at
  // its first NUL.
  const Case cases[] = {
      {"empty", "", "", {}},
      {"no CR", "ab\ncd\n", "ab\ncd\n", {}},
      {"pairs", "ab\r\ncd\r\n", "ab\ncd\n", {102, 105}},
      {"only pairs", "\r\n\r\n\r\n", "\n\n\n", {100, 101, 102}},
      {"lone CR stays", "a\rb", "a\rb", {}},
      {"CR CR LF", "a\r\r\nb", "a\r\nb", {102}},
      {"LF CR is no pair", "a\n\rb", "a\n\rb", {}},
      {"CR at the end stays", "a\r\nb\r", "a\nb\r", {101}},
      {"lone CR only", "\r", "\r", {}},
      {"NUL and Ctrl-Z pass",
       std::string("\0\r\n\x1a", 4),
       std::string("\0\n\x1a", 3),
       {101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.in;
    std::vector<std::size_t> pairLfs;
    const std::size_t length =
        translateCrLf(bytes.data(), bytes.size(), &pairLfs, 100);
    // The string keeps its old size after the in-place translation, so only the first length bytes
    // count.
    EXPECT_EQ(c.out, bytes.substr(0, length));
    EXPECT_EQ(c.pairLfs, pairLfs);
    // Without the list the bytes come out the same.
    std::string again = c.in;
    EXPECT_EQ(length, translateCrLf(again.data(), again.size()));
    EXPECT_EQ(c.out, again.substr(0, length));
  }
}

}  // namespace
