/*
 * Feeds NewsAreaReader files made of literal bytes and checks the articles, the final status and
 * the description it gives. readArea does the work for each test: it writes the bytes to a
 * temporary file, reads until a status other than Article, and collects the results.
 */
#include "tools/gleaner/news_area.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace {

struct Outcome {
  std::vector<std::string> articles;
  NewsAreaReader::Status status;
  std::string description;
  long passedOverBytes = 0;
};

Outcome readArea(const std::string& bytes, NewsAreaReader::Format format) {
  TempDir dir;
  dir.write("2.msg", bytes);
  FileStream file;
  EXPECT_TRUE(
      file.open(dir.file("2.msg").c_str(), FileStream::kRead, true, false));
  PacketInput input(&file);
  NewsAreaReader reader(&input, format);
  Outcome out;
  std::string text;
  // The status that ends the loop stays in out.status, and describe() then refers to it.
  while ((out.status = reader.next(&text)) == NewsAreaReader::Status::Article)
    out.articles.push_back(text);
  out.description = reader.describe("2.msg");
  out.passedOverBytes = reader.passedOverBytes();
  return out;
}

// The first article is 6 + 1 + 2 = 9 bytes. A length of 0 yields an empty article rather than the
// end, a tab before the number is accepted, and the last article needs no line feed.
TEST(NewsArea, ReadsBatchArticlesByTheirByteLengths) {
  // CR LF inside an article counts as two bytes, as the batch says.
  const Outcome out =
      readArea("#! rnews 9\nA: b\r\n\nx\n#! rnews 0\n#! rnews \t3\nend",
               NewsAreaReader::Format::Batch);
  EXPECT_EQ(NewsAreaReader::Status::End, out.status);
  EXPECT_EQ((std::vector<std::string>{"A: b\r\n\nx\n", "", "end"}),
            out.articles);
}

TEST(NewsArea, ReadsBinaryNews) {
  std::string bytes;
  // The length covers the text alone, not its own four bytes.
  appendFrameLength(&bytes, 3);
  bytes += "abc";
  const Outcome out = readArea(bytes, NewsAreaReader::Format::BinaryNews);
  EXPECT_EQ(NewsAreaReader::Status::End, out.status);
  EXPECT_EQ(std::vector<std::string>{"abc"}, out.articles);
}

TEST(NewsArea, NamesDamagedFiles) {
  struct Case {
    std::string bytes;
    NewsAreaReader::Format format;
    const char* description;
  };
  // In the first case "ab" uses up the length 2, so the lone line feed is taken for the next
  // length line and shown as nothing. In the second the number is missing. The last two promise
  // more bytes than follow: 3 of 20 and 2 of 5.
  const Case cases[] = {
      {"#! rnews 2\nab\n", NewsAreaReader::Format::Batch,
       "2.msg: no article length before article 2: "},
      {"#! rnews 2\nab#! rnews x\n", NewsAreaReader::Format::Batch,
       "2.msg: no article length before article 2: #! rnews x"},
      {"#! rnews 20\nabc", NewsAreaReader::Format::Batch,
       "2.msg ends inside message 1 (3 of 20 bytes)"},
      {std::string("\0\0\0\5ab", 6), NewsAreaReader::Format::BinaryNews,
       "2.msg ends inside message 1 (2 of 5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Outcome out = readArea(c.bytes, c.format);
    EXPECT_EQ(NewsAreaReader::Status::Damaged, out.status);
    EXPECT_EQ(c.description, out.description);
  }
}

// Fewer than 4 bytes cannot hold a length: the file ends before them.
TEST(NewsArea, PassesOverBytesTooFewForALength) {
  // Three is the limit: a fourth NUL would complete a length of 0.
  for (int extra = 1; extra <= 3; ++extra) {
    SCOPED_TRACE(extra);
    std::string bytes;
    appendFrameLength(&bytes, 3);
    bytes += "abc" + std::string(extra, '\0');
    const Outcome out = readArea(bytes, NewsAreaReader::Format::BinaryNews);
    EXPECT_EQ(NewsAreaReader::Status::End, out.status);
    EXPECT_EQ(std::vector<std::string>{"abc"}, out.articles);
    // Only the stray bytes count, not the seven of the article's frame.
    EXPECT_EQ(extra, out.passedOverBytes);
  }
}

}  // namespace
