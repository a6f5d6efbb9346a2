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
  Source source(text, 5);
  EXPECT_EQ("first", findHeader(&source.stream, "from"));
  EXPECT_EQ("the subject", findHeader(&source.stream, "Subject"));
  EXPECT_EQ(std::nullopt, findHeader(&source.stream, "Newsgroups"));
  EXPECT_EQ(5, source.stream.tell());
  // A limit keeps the lookup inside one message.
  EXPECT_EQ(std::nullopt, findHeader(&source.stream, "Subject", 10));
  EXPECT_EQ(5, source.stream.tell());
}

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
  Source source(std::string("\x00\x00\x01\x02\xff\x00\x00\x00\x00\x01", 10));
  long length = 0;
  ASSERT_TRUE(readFrameLength(&source.stream, &length));
  EXPECT_EQ(258, length);
  ASSERT_TRUE(readFrameLength(&source.stream, &length));
  EXPECT_EQ(0xff000000L, length);
  EXPECT_FALSE(readFrameLength(&source.stream, &length));  // 2 bytes left
}

TEST(ReplyFileName, MatchesAnyLetterCase) {
  TempDir dir;
  dir.write("news1.msg", "x");
  EXPECT_EQ(dir.file("news1.msg"), replyFileName(dir.file("NEWS1")));
  EXPECT_EQ(dir.file("MAIL.MSG"), replyFileName(dir.file("MAIL")));
}

}  // namespace
