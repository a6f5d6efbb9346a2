/*
 * Writes small score files to a temporary directory, loads them and checks the scores, the kill
 * threshold and the error messages that result. A load returns 1 for success, 0 for a syntax error
 * and -1 for a file that cannot be read; groupHasRules, scoreLine and killThreshold then answer
 * from what was loaded. The fixture keeps one ScoreFile for a whole test, so a test that loads
 * repeatedly also checks that nothing stays behind from the load before. Expected scores are the
 * sums of the matching rules in the sections that select the group.
 */
#include "score/score_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/thread.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// A score file written with CR LF line ends, as it is on disk, loaded into
// a ScoreFile whose error messages are collected.
class ScoreFileTest : public ::testing::Test {
 protected:
  ScoreFileTest()
      : score_([this](const std::string& message) {
          // The callback keeps a pointer to the fixture and appends to its messages_, so a test
          // that expects one message per load has to clear the vector between loads.
          messages_.push_back(message);
        }) {}

  // Joins the lines with CR LF and loads the result from the same path each time. An empty list
  // gives a file of zero bytes. The return value is that of ScoreFile::load, and tests assert it
  // because the later expectations mean nothing after an unexpected failure.
  int load(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    dir_.write("score", bytes);
    return score_.load(path());
  }
  std::string path() const { return dir_.file("score"); }

  // The sum of scoreLine over an article's header lines.
  int sum(const char* group, std::initializer_list<const char*> lines) {
    // This is a plain int addition without clamping, so it suits only small scores; the 32-bit
    // limit is tested on scoreLine itself.
    int total = 0;
    for (const char* line : lines) total += score_.scoreLine(group, line);
    return total;
  }

  // Members are built in this order and destroyed in reverse: messages_ has to outlive score_,
  // whose callback writes to it.
  TempDir dir_;
  std::vector<std::string> messages_;
  ScoreFile score_;
};

TEST_F(ScoreFileTest, LoadsTheExampleFile) {
  // The two sections use both header forms, "{" on the name's own line and "{" on the next line.
  // The indented rules show that leading blanks and tabs are dropped.
  ASSERT_EQ(1, load({
                   "killthreshold -50",
                   "all {",
                   "  -100 pattern subject: make money",
                   "}",
                   "comp\\.os\\..*",
                   "{",
                   "\t-60 date: > 30",
                   "\t20 from: friend",
                   "}",
               }));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(-50, score_.killThreshold());
  // With a null group or a null line, scoreLine returns the kill threshold instead of a score, so
  // -50 here is not the sum of any rules.
  EXPECT_EQ(-50, score_.scoreLine(nullptr, nullptr));
  EXPECT_EQ(-50, score_.scoreLine("comp.os.linux", nullptr));
  EXPECT_EQ(-50, score_.scoreLine(nullptr, "Subject: x"));
  EXPECT_TRUE(score_.groupHasRules("comp.os.linux"));
  EXPECT_TRUE(score_.groupHasRules("rec.pets"));

  EXPECT_EQ(-100, score_.scoreLine("rec.pets", "Subject: Make Money Fast"));
  // The "from: friend" rule stands in the comp.os section, which does not select rec.pets, so the
  // same kind of line scores 0 here and 20 below.
  EXPECT_EQ(0, score_.scoreLine("rec.pets", "From: my friend"));
  EXPECT_EQ(20, score_.scoreLine("comp.os.linux", "From: my Friend"));
  // Both sections select this group: 20 for the From line and -100 for the Subject line make -80.
  EXPECT_EQ(-80, sum("comp.os.linux", {"From: friend", "Subject: MAKE MONEY"}));
}

TEST_F(ScoreFileTest, EmptyOrCommentOnlyFilesHaveNoRules) {
  const std::vector<std::vector<std::string>> files = {
      {}, {"# nothing here", "", "   ", "\t# indented comment"}};
  for (const std::vector<std::string>& lines : files) {
    ASSERT_EQ(1, load(lines));
    EXPECT_FALSE(score_.groupHasRules("comp.os.linux"));
    EXPECT_EQ(0, score_.scoreLine("comp.os.linux", "subject: x"));
    EXPECT_EQ(0, score_.killThreshold());
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ScoreFileTest, MissingFileLeavesNoSectionsAndSaysNothing) {
  // A directory cannot be read as a score file either: it must not pass for
  // an empty one.
  ASSERT_EQ(0, ::mkdir(dir_.file("directory").c_str(), 0700));
  struct Case {
    const char* name;
    int error;
  };
  for (const Case& c : {Case{"absent", ENOENT}, Case{"directory", EISDIR}}) {
    SCOPED_TRACE(c.name);
    // Loading a good rule first makes leftovers visible: if the failed load kept the old section,
    // the checks after it would still find a rule and a score of -1.
    ASSERT_EQ(1, load({"all {", "-1 subject: x", "}"}));
    ASSERT_TRUE(score_.groupHasRules("a.b"));
    // Cleared so that the value compared below cannot be one left by an earlier call.
    errno = 0;
    EXPECT_EQ(-1, score_.load(dir_.file(c.name)));
    EXPECT_EQ(c.error, errno);
    EXPECT_FALSE(score_.groupHasRules("a.b"));
    EXPECT_EQ(0, score_.scoreLine("a.b", "subject: x"));
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ScoreFileTest, ReportsSyntaxErrorsWithSectionAndLine) {
  struct Case {
    std::vector<std::string> lines;
    const char* section;
    int line;
  };
  // Lines count from 1 and include blank lines and comments; a file that ends before its "{" is
  // reported at its last line. "-10 date: 5" fails because the sign conversion accepts an empty
  // run: all three values are read, the date shape is chosen, and the empty sign is then refused.
  // "><" is refused in the same way, without falling through to the text shape. "quit" is a
  // keyword only outside a section, so inside one it is a bad rule.
  const Case cases[] = {
      // Top-level keywords are lower case only: this is a section header
      // whose second word is not "{".
      {{"KillThreshold 5"}, "KillThreshold", 1},
      {{"news.answers {x"}, "news.answers", 1},
      {{"News.Answers {}", "-1 x: y"}, "News.Answers", 1},
      // A name alone must be followed by a line "{".
      {{"news.answers", "-1 subject: x"}, "news.answers", 2},
      {{"news.answers", "# comment", "", "{ x"}, "news.answers", 4},
      {{"news.answers"}, "news.answers", 1},
      {{"news.answers", "# no brace", ""}, "news.answers", 3},
      // Rule errors name the lower-cased section, "all" as ".*".
      {{"ALL {", "-10 foo"}, ".*", 2},
      {{"Comp.OS {", "-10 subject: x", "quit"}, "comp.os", 3},
      {{"a {", "-10 date: >< 5"}, "a", 2},
      {{"a {", "-10 date: 5"}, "a", 2},
      {{"a {", "-10 lines <> 5"}, "a", 2},
      {{"a {", "-10 subject:"}, "a", 2},
      {{"a {", "{"}, "a", 2},
      {{"# c", "", "a {", "", "  # c", "subject: no score"}, "a", 6},
      {{"a {", "-1 x: y", "}", "b", "{", "-1", "}"}, "b", 6},
  };
  for (const Case& c : cases) {
    messages_.clear();
    SCOPED_TRACE(c.lines.front());
    EXPECT_EQ(0, load(c.lines));
    // Reading stops at the first error, so one load gives one message. The assertion also protects
    // the index used below.
    ASSERT_EQ(1u, messages_.size());
    EXPECT_EQ("error in score file " + path() + ",\n\tsection " + c.section +
                  ", line " + std::to_string(c.line) + "\n",
              messages_[0]);
  }
}

TEST_F(ScoreFileTest, RulesBeforeAnErrorStayInForce) {
  EXPECT_EQ(0, load({"killthreshold -5", "all {", "-10 subject: foo", "garbage",
                     "-20 subject: bar", "}", "killthreshold -7"}));
  EXPECT_EQ(-5, score_.killThreshold());
  // The line contains both "foo" and "bar", so -10 rather than -30 shows that the rule after the
  // error was not taken. In the same way the threshold stays -5, not -7.
  EXPECT_EQ(-10, score_.scoreLine("x.y", "subject: foo bar"));
}

TEST_F(ScoreFileTest, SyntaxErrorGoesToStandardErrorByDefault) {
  ScoreFile score;
  dir_.write("bad", "all {\r\n-10\r\n");
  // The capture of descriptor 2 has to begin before the load, since the message is written during
  // it.
  OutputCapture capturedStderr(2);
  EXPECT_EQ(0, score.load(dir_.file("bad")));
  EXPECT_EQ(
      "error in score file " + dir_.file("bad") + ",\n\tsection .*, line 2\n",
      capturedStderr.text());
}

TEST_F(ScoreFileTest, TopLevelKeywords) {
  // The last threshold wins; text after the number is ignored.
  ASSERT_EQ(1, load({"killthreshold 5", "killthreshold  -12 points"}));
  EXPECT_EQ(-12, score_.killThreshold());
  // A new load starts from 0.
  ASSERT_EQ(1, load({"all {", "}"}));
  EXPECT_EQ(0, score_.killThreshold());

  // "quit" ends reading with success; what follows is never read.
  ASSERT_EQ(1, load({"all {", "-1 subject: x", "}", "quit", "garbage {x",
                     "killthreshold 9"}));
  EXPECT_EQ(0, score_.killThreshold());
  EXPECT_EQ(-1, score_.scoreLine("a", "subject: x"));

  // "QUIT" is a section name like any other.
  ASSERT_EQ(1, load({"QUIT", "{", "-1 subject: x", "}"}));
  EXPECT_TRUE(score_.groupHasRules("quit"));
  // The name is used as a pattern for groups, so the section selects "quit" but not "a". Had the
  // word ended the reading, neither group would have rules.
  EXPECT_FALSE(score_.groupHasRules("a"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ScoreFileTest, SectionsEndAtBraceOrEndOfFile) {
  ASSERT_EQ(1, load({"all {", "-1 subject: x"}));  // no final "}"
  EXPECT_EQ(-1, score_.scoreLine("a", "subject: x"));
  // A header's third word is not looked at.
  ASSERT_EQ(1, load({"all { extra", "-2 subject: x", "  }  "}));
  EXPECT_EQ(-2, score_.scoreLine("a", "subject: x"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ScoreFileTest, RuleKeywordsAreCaseInsensitive) {
  ASSERT_EQ(1, load({"all {", "-5 PATTERN Subject: Foo", "-7 LINES: > 10",
                     "-11 HEADER: BAR", "}"}));
  // The rule line is lower-cased as a whole, pattern included, and so is the header line; "Foo"
  // and "FOO" therefore meet as "foo".
  EXPECT_EQ(-5, score_.scoreLine("a", "SUBJECT: a FOO b"));
  EXPECT_EQ(-7, score_.scoreLine("a", "Lines: 11"));
  EXPECT_EQ(-11, score_.scoreLine("a", "X-Bar: 1"));
}

TEST_F(ScoreFileTest, SectionNameMustCoverTheWholeGroupName) {
  struct Case {
    const char* section;
    const char* group;
    bool isSelected;
  };
  // A section selects a group when the first match found spans the whole name. "comp|comp\.lang"
  // stops at "comp", 4 of the 9 characters of "comp.lang", and fails; with the alternatives
  // swapped it covers all 9. "(a|ab)(c|bcd)" does cover "abcd", because after "a" the second part
  // can take "bcd". "a*" takes only "aa" of "aab".
  const Case cases[] = {
      {"all", "comp.os.linux", true},
      {"ALL", "rec.pets", true},
      {"All", "", true},
      {"comp\\.os", "comp.os.linux", false},
      {"comp\\.os", "comp.os", true},
      {"comp\\.os", "Comp.OS", true},
      {"Comp\\.OS", "comp.os", true},
      {"comp\\.os\\..*", "comp.os.linux", true},
      {"comp\\.os\\..*", "comp.os", false},
      {"os\\.linux", "comp.os.linux", false},
      // Only the first match found counts, not the longest.
      {"comp|comp\\.lang", "comp.lang", false},
      {"comp\\.lang|comp", "comp.lang", true},
      {"comp|comp\\.lang", "comp", true},
      {"(a|ab)(c|bcd)", "abcd", true},
      {"a*", "aab", false},
      // Patterns that do not compile select nothing.
      {"(comp", "(comp", false},
      {"comp)", "comp)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " for " + c.group);
    ASSERT_EQ(1, load({std::string(c.section) + " {", "-1 subject: x", "}"}));
    EXPECT_EQ(c.isSelected, score_.groupHasRules(c.group));
    EXPECT_EQ(c.isSelected ? -1 : 0, score_.scoreLine(c.group, "subject: x"));
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ScoreFileTest, SectionsWithoutRulesAreNotSelected) {
  // Both headers cover comp.os, yet neither section holds a rule, so the answer is the same as if
  // no section matched.
  ASSERT_EQ(1, load({"comp\\..* {", "}", "all {", "# only a comment", "}"}));
  EXPECT_FALSE(score_.groupHasRules("comp.os"));
  EXPECT_FALSE(score_.groupHasRules(nullptr));
}

TEST_F(ScoreFileTest, SelectionFollowsTheGroupAskedFor) {
  ASSERT_EQ(1, load({"comp\\..* {", "-1 subject: x", "}", "rec\\..* {",
                     "-2 subject: x", "}", "all {", "-4 subject: x", "}"}));
  // The groups alternate so that a selection remembered for one cannot pass for another's. The
  // "all" section adds -4 everywhere: comp.os gets -1 - 4 = -5, rec.pets -2 - 4 = -6, and alt.x
  // and the empty name just -4.
  const struct {
    const char* group;
    int score;
  } steps[] = {
      {"comp.os", -5}, {"rec.pets", -6}, {"COMP.OS", -5}, {"comp.os", -5},
      {"alt.x", -4},   {"rec.pets", -6}, {"", -4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.group);
    EXPECT_EQ(step.score, score_.scoreLine(step.group, "subject: x"));
    EXPECT_TRUE(score_.groupHasRules(step.group));
  }
  // A new load forgets the selection of the old sections.
  ASSERT_EQ(1, load({"rec\\..* {", "-8 subject: x", "}"}));
  EXPECT_EQ(-8, score_.scoreLine("rec.pets", "subject: x"));
  EXPECT_FALSE(score_.groupHasRules("comp.os"));
}

TEST_F(ScoreFileTest, EveryMatchingRuleCountsOnEveryLine) {
  ASSERT_EQ(1, load({"killthreshold -50", "all {", "-10 header: foo",
                     "-100 subject: foo", "}", "misc\\..* {", "-10 header: foo",
                     "}"}));
  // "Subject: a" gives 0, and the other two lines give -10 each, since a header rule searches the
  // field name as well as the text: "x-foo" contains "foo".
  EXPECT_EQ(-20, sum("rec.x", {"Subject: a", "Keywords: foo", "X-Foo: 1"}));
  // Both sections apply, in file order, and each rule counts.
  EXPECT_EQ(-120, score_.scoreLine("misc.test", "Subject: foo"));
  // The same rule text stands in both sections and is counted twice; duplicates are not merged.
  EXPECT_EQ(-20, score_.scoreLine("misc.test", "Keywords: foo"));
}

TEST_F(ScoreFileTest, KillDecisionByThreshold) {
  // The caller kills an article whose sum is strictly below the threshold.
  struct Case {
    const char* threshold;
    bool isKilled;
  };
  // The sum is -100 in all three cases. It is below -50 and below the default 0, but not below
  // -100, where equality spares the article.
  for (const Case& c :
       {Case{"killthreshold -50", true}, Case{"killthreshold -100", false},
        Case{"# default 0", true}}) {
    SCOPED_TRACE(c.threshold);
    ASSERT_EQ(1, load({c.threshold, "all {", "-100 subject: foo", "}"}));
    const int total = sum("comp.x", {"From: a@b", "Subject: foo", "Lines: 3"});
    EXPECT_EQ(-100, total);
    EXPECT_EQ(c.isKilled, total < score_.scoreLine(nullptr, nullptr));
  }
}

TEST_F(ScoreFileTest, ContinuationLinesAreScoredOnTheirOwn) {
  ASSERT_EQ(1, load({"all {", "-1 subject: foo", "-2 header: foo",
                     "-4 pattern subject: foo", "}"}));
  EXPECT_EQ(-7, score_.scoreLine("a", "Subject: foo"));
  // A continuation line does not begin with "subject:", so the two field rules fail and only the
  // header rule's -2 counts. A leading blank before "subject:" has the same effect in the next
  // check.
  EXPECT_EQ(-2, score_.scoreLine("a", "\tfoo and more"));
  EXPECT_EQ(-2, score_.scoreLine("a", " subject: foo"));
}

TEST_F(ScoreFileTest, InvalidPatternsNeverMatchAndLaterRulesWork) {
  ASSERT_EQ(1, load({"all {", "-1 pattern subject: (", "-2 pattern header: *",
                     "-4 subject: (", "}"}));
  EXPECT_TRUE(messages_.empty());
  // The line contains both "(" and "*", so a broken pattern taken as plain text would add -1 or
  // -2. Only the text rule, for which "(" is an ordinary character, gives its -4.
  EXPECT_EQ(-4, score_.scoreLine("a", "subject: ( *"));
}

TEST_F(ScoreFileTest, CutsScoreFileLinesAt998Characters) {
  // "-1 subject: " and then a text that ends in "b" at column `length`.
  auto rule = [](std::size_t length) {
    // "-1 subject: " is 12 characters long and the "b" is one more, so length - 13 letters "a"
    // make the line exactly length characters.
    return "-1 subject: " + std::string(length - 13, 'a') + "b";
  };
  struct Case {
    std::size_t length;
    bool keepsB;
  };
  for (const Case& c : {Case{997, true}, Case{998, true}, Case{999, false},
                        Case{1500, false}}) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(1, load({"all {", rule(c.length), "-2 subject: next", "}"}));
    // As many "a" as in the rule but no "b", so it matches only if the "b" was cut off. For 999
    // the rule keeps 998 - 12 = 986 letters "a", which is just what this text has.
    const std::string text(c.length - 13, 'a');
    EXPECT_EQ(c.keepsB ? 0 : -1,
              score_.scoreLine("a", ("subject: " + text).c_str()));
    EXPECT_EQ(-1, score_.scoreLine("a", ("subject: " + text + "b").c_str()));
    // The rest of the long line is skipped; the next line is a rule.
    EXPECT_EQ(-2, score_.scoreLine("a", "subject: next"));
  }
}

TEST_F(ScoreFileTest, ScoresTheFirst5119CharactersOfALine) {
  ASSERT_EQ(1, load({"all {", "-1 header: needle", "}"}));
  const std::string head = "subject: ";
  for (std::size_t end : {5118u, 5119u, 5120u, 6000u}) {
    SCOPED_TRACE(end);
    // Places "needle", 6 characters, so that its last letter is character number end. At 5119 the
    // whole word is within the limit; at 5120 the final "e" falls outside and the text is not
    // found.
    std::string line =
        head + std::string(end - 6 - head.size(), 'x') + "needle";
    ASSERT_EQ(end, line.size());
    EXPECT_EQ(end <= kMaxScoredChars ? -1 : 0,
              score_.scoreLine("a", line.c_str()));
  }
}

TEST_F(ScoreFileTest, SumIsHeldToThe32BitRange) {
  ASSERT_EQ(
      1, load({"a {", "2147483647 header: x", "2147483647 header: x", "}",
               "b {", "-2147483648 header: x", "-2147483648 header: x", "}"}));
  // Two scores of 2147483647 would add up to 4294967294; the sum stops at the largest 32-bit value
  // instead of wrapping to a negative one. The section "b" tests the lower end likewise.
  EXPECT_EQ(INT32_MAX, score_.scoreLine("a", "x"));
  EXPECT_EQ(INT32_MIN, score_.scoreLine("b", "x"));
}

TEST_F(ScoreFileTest, DateAndLinesRules) {
  // Local midnight of 23 October 1996: tm_year counts from 1900 and tm_mon from 0, and tm_isdst -1
  // lets mktime decide on summer time. The rule converts a header's day in the same way, so ages
  // are exact differences in seconds from this moment.
  const std::time_t day = [] {
    std::tm moment{};
    moment.tm_year = 96;
    moment.tm_mon = 9;
    moment.tm_mday = 23;
    moment.tm_isdst = -1;
    return std::mktime(&moment);
  }();
  // Written directly, with its own CR LF, because load() of the fixture has no parameter for the
  // load time.
  dir_.write("score", "all {\r\n-60 date: > 30\r\n-1 lines: > 100\r\n}\r\n");
  // Loaded 31 days after the article's day: older than 30 days.
  ASSERT_EQ(1, score_.load(path(), day + 31 * 86400 + 60));
  // The age is (31 * 86400 + 60) / 86400 = 31 whole days, and 31 > 30 matches. The hour and zone
  // in the header play no part, only its day.
  EXPECT_EQ(-60, score_.scoreLine("a", "Date: Wed, 23 Oct 96 09:15:00 GMT"));
  EXPECT_EQ(-60, score_.scoreLine("a", "Date: 23 Oct 1996 09:15 GMT"));
  EXPECT_EQ(-60, score_.scoreLine("a", "Date: Wed Oct 23 09:15:00 1996"));
  // The date parser wants "date:" followed by a blank; with a tab it finds no day and the rule
  // does not match.
  EXPECT_EQ(0, score_.scoreLine("a", "Date:\tWed, 23 Oct 96 09:15:00 GMT"));
  EXPECT_EQ(0, score_.scoreLine("a", "Lines: 100"));
  EXPECT_EQ(-1, score_.scoreLine("a", "Lines: 101"));
  // Loaded 30 days after: not older than 30 days.
  ASSERT_EQ(1, score_.load(path(), day + 30 * 86400 + 60));
  // Now the age is 30 whole days, the extra 60 seconds being dropped by the division, and 30 > 30
  // is false.
  EXPECT_EQ(0, score_.scoreLine("a", "Date: Wed, 23 Oct 96 09:15:00 GMT"));
}

TEST_F(ScoreFileTest, RunawayPatternCountsAsNoMatch) {
  // The other rules of the line still count.
  ASSERT_EQ(1, load({"all {", "-100 pattern subject: (a+)+(b|d)",
                     "-1 subject: aaa", "}"}));
  // The nested repeats can divide 5000 letters "a" in a vast number of ways, and the "x" after
  // them makes every attempt fail. The search must end as no match, leaving the -1 of the text
  // rule.
  const std::string subject = "Subject: " + std::string(5000, 'a') + "xbd";
  EXPECT_EQ(-1, score_.scoreLine("comp.os", subject.c_str()));
  // On a short subject the same pattern matches, which shows that it compiles: -100 - 1 = -101.
  EXPECT_EQ(-101, score_.scoreLine("comp.os", "Subject: aaab"));
}

TEST_F(ScoreFileTest, ThreadsScoreDifferentGroupsAtOnce) {
  // The field pattern is searched in what follows the colon, blank included, so "^ re" fits " re:
  // x". With the header rule's -4 that makes -5 for comp.os, and the plain text rule makes -6 for
  // rec.pets.
  ASSERT_EQ(1, load({"comp\\..* {", "-1 pattern subject: ^ re", "}",
                     "rec\\..* {", "-2 subject: re", "}", "all {",
                     "-4 header: re", "-8 date: > 30", "}"}));
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  // One counter per thread: each thread writes only its own element, so the counts need no lock.
  std::vector<int> wrong(kThreads, 0);
  {
    Thread threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads[t].start([this, t, &wrong] {
        const char* group = t % 2 ? "comp.os" : "rec.pets";
        const int expected = t % 2 ? -5 : -6;
        for (int i = 0; i < kRounds; ++i) {
          if (score_.scoreLine(group, "Subject: Re: x") != expected) ++wrong[t];
          if (!score_.groupHasRules(group)) ++wrong[t];
          // Each thread its own day, so the date rule's memory changes.
          const std::string date =
              formatString("Date: %d Oct 1996 09:15 GMT", t + 1);
          // The date line does not contain "re", so only the date rule's -8 counts. The threads
          // use the days 1 to 4 and keep replacing the one day that the shared rule remembers; a
          // midnight paired with the wrong day would still be old enough, so this checks
          // concurrent use rather than the exact day.
          if (score_.scoreLine(group, date.c_str()) != -8) ++wrong[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, wrong[t]) << t;
}

}  // namespace
