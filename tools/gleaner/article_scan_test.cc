#include "tools/gleaner/article_scan.h"

#include "gtest/gtest.h"
#include "score/pattern.h"

namespace {

const char kArticle[] =
    "From: Jo Linuxfan <jo@example.org>\n"
    "Subject: Kernel news\n"
    "Newsgroups: comp.os.linux\n"
    "\n"
    "The new release is out.\n"
    "Subject: not a header line here\n";

TEST(ArticleScan, ScopeDecidesWhichLinesAreTested) {
  struct Case {
    const char* regexp;
    bool scanHeader, scanBody;
    bool matches;
  };
  const Case cases[] = {
      // Both: every line.
      {"linuxfan", true, true, true},
      {"release", true, true, true},
      // -h: the header only.
      {"release", true, false, false},
      {"kernel", true, false, true},
      // -b: the body and the Subject line, not From.
      {"linuxfan", false, true, false},
      {"kernel", false, true, true},
      {"release", false, true, true},
      // Lines are tested lower-cased and with their line feed.
      {"kernel news$", true, true, false},
      {"kernel news\n", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regexp);
    std::string regexp = c.regexp;
    lowerCaseAscii(&regexp);
    auto pattern = Pattern::compile(regexp);
    ASSERT_TRUE(pattern);
    std::string scratch;
    EXPECT_EQ(c.matches, articleMatches(kArticle, pattern.get(),
                                        {c.scanHeader, c.scanBody}, &scratch));
  }
}

TEST(ArticleScan, SubjectRuleIsExactAndHeaderEndsAtFirstBlankLine) {
  auto pattern = Pattern::compile("zzz");
  std::string scratch;
  const ArticleScope bodyOnly{false, true};
  // "subject" in lower case is no Subject line.
  EXPECT_FALSE(articleMatches("subject: zzz\n\nbody\n", pattern.get(), bodyOnly,
                              &scratch));
  EXPECT_TRUE(articleMatches("Subjects: zzz\n\nbody\n", pattern.get(), bodyOnly,
                             &scratch));
  // Header only: nothing after the first blank line counts.
  EXPECT_FALSE(articleMatches("A: b\n\nzzz\n\nC: zzz\n", pattern.get(),
                              {true, false}, &scratch));
  EXPECT_FALSE(articleMatches("zzz\n", nullptr, {true, true}, &scratch));
}

TEST(ArticleScan, LongLinesAreTestedInPieces) {
  auto pattern = Pattern::compile("ab");
  std::string scratch;
  // "a" ends the first piece and "b" begins the next: no match across.
  const std::string split = std::string(kMaxArticleLineBytes - 1, 'x') + "ab\n";
  EXPECT_FALSE(articleMatches(split, pattern.get(), {true, true}, &scratch));
  const std::string whole = std::string(kMaxArticleLineBytes - 2, 'x') + "ab\n";
  EXPECT_TRUE(articleMatches(whole, pattern.get(), {true, true}, &scratch));
  // A piece that is a lone line feed ends the header.
  auto body = Pattern::compile("zzz");
  const std::string header =
      "X: " + std::string(kMaxArticleLineBytes - 3, 'x') + "\nzzz\n";
  EXPECT_TRUE(articleMatches(header, body.get(), {false, true}, &scratch));
}

TEST(ArticleScan, SearchStopsAtNulInALine) {
  auto pattern = Pattern::compile("after");
  std::string scratch;
  EXPECT_FALSE(articleMatches(std::string("before\0after\n", 13), pattern.get(),
                              {true, true}, &scratch));
}

}  // namespace
