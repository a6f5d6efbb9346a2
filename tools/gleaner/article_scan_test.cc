/*
 * Checks articleMatches() in two ways. Written-out cases fix which lines each scope tests, where
 * the header ends, how overlong lines are cut and what a NUL does. Then matchesLineByLine(), which
 * searches one line at a time, serves as the yardstick: both must agree over a grid of patterns,
 * articles and scopes, so a shortcut that changes a result there shows up.
 */
#include "tools/gleaner/article_scan.h"

#include "gtest/gtest.h"
#include "packet/packet_reader.h"
#include "score/pattern.h"

namespace {

// The second Subject line comes after the blank line and so belongs to the body.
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
    // Gleaner::run() does the same to its expression; a literal capital in the pattern could not
    // match the lower-cased text.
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
  // The rule tests only how the line begins, so "Subjects:" is taken as well.
  EXPECT_TRUE(articleMatches("Subjects: zzz\n\nbody\n", pattern.get(), bodyOnly,
                             &scratch));
  // Header only: nothing after the first blank line counts.
  EXPECT_FALSE(articleMatches("A: b\n\nzzz\n\nC: zzz\n", pattern.get(),
                              {true, false}, &scratch));
  // A null pattern is what a run is left with when its expression does not compile; it must give
  // no match even in full scope.
  EXPECT_FALSE(articleMatches("zzz\n", nullptr, {true, true}, &scratch));
}

TEST(ArticleScan, LongLinesAreTestedInPieces) {
  auto pattern = Pattern::compile("ab");
  std::string scratch;
  // "a" ends the first piece and "b" begins the next: no match across.
  const std::string split = std::string(kMaxArticleLineBytes - 1, 'x') + "ab\n";
  // 5118 x's and the "a" fill the first piece of 5119 bytes, which leaves "b\n" as the second.
  EXPECT_FALSE(articleMatches(split, pattern.get(), {true, true}, &scratch));
  // One x fewer: 5117 and "ab" make exactly 5119 bytes, so the pair stays in one piece.
  const std::string whole = std::string(kMaxArticleLineBytes - 2, 'x') + "ab\n";
  EXPECT_TRUE(articleMatches(whole, pattern.get(), {true, true}, &scratch));
  // A piece that is a lone line feed ends the header.
  auto body = Pattern::compile("zzz");
  // "X: " and 5116 x's fill one piece of 5119 bytes, so the line feed that ends this line becomes
  // a piece of its own. The "zzz" after it is then body text, which the body-only scope finds.
  const std::string header =
      "X: " + std::string(kMaxArticleLineBytes - 3, 'x') + "\nzzz\n";
  EXPECT_TRUE(articleMatches(header, body.get(), {false, true}, &scratch));
}

// The rule itself, one search per line, as the reference for the faster
// scan.
bool matchesLineByLine(std::string_view article, Pattern* pattern,
                       const ArticleScope& scope) {
  bool isInHeader = true;
  while (!article.empty()) {
    const std::size_t length = linePieceLength(article, kMaxArticleLineBytes);
    const std::string_view line = article.substr(0, length);
    article.remove_prefix(length);
    // Cleared before the line is judged, so the blank line itself counts as body and a header-only
    // scope does not search it.
    if (line == "\n") isInHeader = false;
    const bool isTested =
        isInHeader ? scope.scanHeader ||
                         (scope.scanBody && line.starts_with("Subject"))
                   : scope.scanBody;
    if (!isTested) continue;
    std::string lowered(line);
    lowerCaseAscii(&lowered);
    if (pattern->search(lowered)) return true;
  }
  return false;
}

TEST(ArticleScan, GivesTheResultsOfOneSearchPerLine) {
  using namespace std::string_literals;
  // 5117 x's: with "X: " in front they pass the limit by one byte, so in the article with "ab" the
  // second piece is "xab\n".
  const std::string longLine(kMaxArticleLineBytes - 2, 'x');
  // The s suffix on the article with NULs keeps its full length; a plain literal would end at the
  // first NUL.
  const std::string articles[] = {
      kArticle,
      "Subject: Linux\n",            // no body
      "\nLinux in the body only\n",  // no header
      "From: a\nSubject: b\n\nend of line\nnext line\n",
      "Subject: Kernel\n\nbody without line feed",
      "X: be\0fore\n\nafter\0news\n"s,
      "X: " + longLine + "ab\n\nword\n",         // a line in pieces
      "X: " + longLine + "\n\nSubject: body\n",  // a piece "\n" ends it
  };
  // Several of these could give another result on a whole run of lines than on a single one.
  // "line.next", for example, fits only across the line feed between "end of line" and "next
  // line", so a search over the run may report it, but no single line matches. All are in lower
  // case already, so they are compiled as they stand.
  const char* regexps[] = {
      "linux",    "^linux", "linux$",    "kernel$", "^subject: k",
      "^$",       "^\n",    "line.next", "e.\\>",   "\\<line\\>",
      "fore",     "ab",     "x\\>",      "^after",  "news$",
      "",         "^",      "(b|e)\n",   "out\\>$", "end|body",
      "[^a-z]x:",
  };
  // With 21 patterns and 8 articles these three scopes make 504 comparisons.
  const ArticleScope scopes[] = {{true, true}, {true, false}, {false, true}};
  for (const char* regexp : regexps) {
    auto pattern = Pattern::compile(regexp);
    ASSERT_TRUE(pattern) << regexp;
    for (const std::string& article : articles) {
      for (const ArticleScope& scope : scopes) {
        // Only the first 40 bytes are shown, which keeps the articles with overlong lines from
        // flooding the message.
        SCOPED_TRACE(std::string("regexp '") + regexp + "' scope " +
                     (scope.scanHeader ? "h" : "") +
                     (scope.scanBody ? "b" : "") + " article '" +
                     article.substr(0, 40) + "'");
        std::string scratch;
        EXPECT_EQ(matchesLineByLine(article, pattern.get(), scope),
                  articleMatches(article, pattern.get(), scope, &scratch));
      }
    }
  }
}

TEST(ArticleScan, SearchStopsAtNulInALine) {
  auto pattern = Pattern::compile("after");
  std::string scratch;
  // The length is given because the literal would otherwise end at the NUL: 6 + 1 + 5 + 1 = 13
  // bytes. Without it "after" would not be in the article at all and the test would prove nothing.
  EXPECT_FALSE(articleMatches(std::string("before\0after\n", 13), pattern.get(),
                              {true, true}, &scratch));
}

}  // namespace
