/*
 * Checks the reply file readers against byte strings held in memory, and the file name lookup
 * against a temporary directory. Most inputs put a message end, a size limit or an odd byte
 * exactly where a reader could run too far, so the byte counts in them matter. Calls on one Source
 * share its position, which makes their order part of each test.
 */
#include "reply/replies_file.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file_stream.h"
#include "tests/support/memory_source.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(FindHeader, ReturnsTheFirstValueAndRestoresThePosition) {
  const std::string text =
      "skip\nFrom: first\r\nSubject:\tthe subject\nsubject: second\n"
      "\nNewsgroups: in body\n";
  // Starting at 5 skips "skip\n", so a lookup that restored the position to 0 instead of its start
  // would be caught.
  Source source(text, 5);
  EXPECT_EQ("first", findHeader(&source.stream, "from"));
  EXPECT_EQ("the subject", findHeader(&source.stream, "Subject"));
  // This name occurs only after the empty line, where the header ends.
  EXPECT_EQ(std::nullopt, findHeader(&source.stream, "Newsgroups"));
  EXPECT_EQ(5, source.stream.tell());
  // A limit keeps the lookup inside one message.
  EXPECT_EQ(std::nullopt, findHeader(&source.stream, "Subject", 10));
  EXPECT_EQ(5, source.stream.tell());
}

TEST(FindHeader, StopsAtTheMessagesEndInsideALine) {
  // Two messages back to back; the first one's last header line has no
  // line feed, so only the length tells where it ends.
  const std::string first = "To: bob@b.example\nFrom: al@a.example";
  // The "1" directly follows the first message, so a reader that ignored the length would return a
  // value running on into the second one.
  const std::string text = first + "1From: carol@c.example\n\nbody\n";
  Source source(text);
  const long length = static_cast<long>(first.size());
  EXPECT_EQ("al@a.example", findHeader(&source.stream, "From", length));
  EXPECT_EQ(0, source.stream.tell());
  // This length ends just before the LF, so the value must come out whole without it.
  const std::string cut = "To: bob@b.example";
  EXPECT_EQ("bob@b.example",
            findHeader(&source.stream, "To", static_cast<long>(cut.size())));
  // Nine bytes cover just "To: bob@b", so the value is cut there.
  EXPECT_EQ("bob@b", findHeader(&source.stream, "To", 9));
}

TEST(HeaderLineReader, KeepsTheLimitsAndDropsCrAndNul) {
  // The explicit size 6 is needed because the NUL would otherwise end the literal at "ab\r".
  const std::string text = std::string("ab\r\0c\n", 6) +
                           std::string(kMaxHeaderLineChars + 5, 'x') +
                           "\nnext\nlast";
  Source source(text);
  long left = static_cast<long>(text.size());
  std::string line;
  ASSERT_TRUE(readHeaderLine(&source.stream, &left, &line));
  EXPECT_EQ("abc", line);
  ASSERT_TRUE(readHeaderLine(&source.stream, &left, &line));
  EXPECT_EQ(std::string(kMaxHeaderLineChars, 'x'), line);  // rest dropped
  ASSERT_TRUE(readHeaderLine(&source.stream, &left, &line));
  EXPECT_EQ("next", line);
  ASSERT_TRUE(readHeaderLine(&source.stream, &left, &line));
  EXPECT_EQ("last", line);
  // Dropped bytes (CR, NUL and the five surplus characters) count as read too, or left would not
  // reach 0.
  EXPECT_EQ(0, left);
  EXPECT_FALSE(readHeaderLine(&source.stream, &left, &line));
  EXPECT_EQ("", line);
}

// The cases cover the optional rmail prefix, trailing blanks, and a number that is absent,
// negative or followed by other text.
TEST(BatchHeader, ReadsTheLength) {
  struct Case {
    const char* line;
    bool acceptRmail;
    std::optional<long> length;
  };
  const Case cases[] = {
      {"#! rnews 120", false, 120},
      {"#! rmail 120", true, 120},
      {"#! rmail 120", false, std::nullopt},
      {"#! rnews 12 ", false, 12},
      {"#! rnews ", false, std::nullopt},
      {"#! rnews x", false, std::nullopt},
      {"#! rnews -5", false, std::nullopt},
      {"#! rnews 5x", false, std::nullopt},
      {"#!rnews 5", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.length, parseBatchHeader(c.line, c.acceptRmail));
  }
}

TEST(FrameLength, ReadsFourBytesBigEndian) {
  // Size 10 keeps the NULs and gives two full prefixes plus two bytes. The first is 1 * 256 + 2 =
  // 258.
  Source source(std::string("\x00\x00\x01\x02\xff\x00\x00\x00\x00\x01", 10));
  long length = 0;
  ASSERT_TRUE(readFrameLength(&source.stream, &length));
  EXPECT_EQ(258, length);
  ASSERT_TRUE(readFrameLength(&source.stream, &length));
  // A high bit in the first byte must not turn the length negative through sign extension.
  EXPECT_EQ(0xff000000L, length);
  EXPECT_FALSE(readFrameLength(&source.stream, &length));  // 2 bytes left
}

TEST(ReplyFileName, MatchesAnyLetterCase) {
  TempDir dir;
  dir.write("news1.msg", "x");
  EXPECT_EQ(dir.file("news1.msg"), replyFileName(dir.file("NEWS1")));
  // With no matching entry in the directory, the built name comes back unchanged.
  EXPECT_EQ(dir.file("MAIL.MSG"), replyFileName(dir.file("MAIL")));
}

}  // namespace
