/*
 * Checks the exact wording of short texts shown to the user: a server greeting cut to fit, a
 * progress counter, a spinner character, statistics lines and the reason for a kill. The tests
 * pass fixed arguments and compare the returned strings whole, so spacing and padding count as
 * much as the words. They share no state and can run in any order.
 */
#include "news/news_texts.h"

#include <gtest/gtest.h>

namespace {

TEST(ShownGreeting, CutsAroundTheWordServer) {
  struct Case {
    const char* greeting;
    const char* shown;
  };
  // The dots take the place of characters instead of being added: a text starting at 22 shows dots
  // for 22 to 24 and goes on with 25, so the result stays 60 long. The word is found in either
  // case.
  const Case cases[] = {
      // "server" at 47: the text starts at 22 and is cut to 60.
      {"200 Welcome to the friendly neighbourhood NNRP server, version 1.7, "
       "posting ok, be nice to each other",
       "...ly neighbourhood NNRP server, version 1.7, posting ok,..."},
      // 60 characters from position 7: not cut at the end.
      {"200 news.test InterNetNews NNRP Server INN 2.7.1 ready (posting ok)",
       "...est InterNetNews NNRP Server INN 2.7.1 ready (posting ok)"},
      // Near the start: shown from the start, cut to 60.
      {"200 NNRP Server of news.test, InterNetNews 2.7.1, ready (posting ok)",
       "200 NNRP Server of news.test, InterNetNews 2.7.1, ready (..."},
      // Short enough: whole.
      {"200 NNRP server ready", "200 NNRP server ready"},
      // Without the word: whole, however long.
      {"200 welcome to the friendly neighbourhood NNRP host, version 1.7, "
       "posting ok",
       "200 welcome to the friendly neighbourhood NNRP host, version 1.7, "
       "posting ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    EXPECT_EQ(c.shown, shownGreeting(c.greeting));
  }
}

// The 450 include the leading "200 ", so 446 of the 600 x's remain, and no dots mark the cut.
TEST(ShownGreeting, KeepsAtMost450CharactersWithoutTheWord) {
  const std::string greeting = "200 " + std::string(600, 'x');
  EXPECT_EQ(greeting.substr(0, 450), shownGreeting(greeting));
}

// 10 of 20 gives " 50%", padded to three digits; with the flag set, the first number itself
// appears, padded to six.
TEST(ProgressText, ShowsBytesCommandsOrPercent) {
  EXPECT_EQ("(00012k)", progressText(0, 0, 0, 12, false));
  EXPECT_EQ("   105 (3: 00004k)", progressText(105, 9, 3, 4, true));
  EXPECT_EQ(" 50% (7: 01234k)", progressText(20, 10, 7, 1234, false));
  EXPECT_EQ("100% (7: 00000k)", progressText(20, 20, 7, 0, false));
}

TEST(SpinnerText, GivesCodePageBytesOrUtf8) {
  EXPECT_EQ("\xC4", spinnerText(0, false));
  EXPECT_EQ("\xD9", spinnerText(7, false));
  EXPECT_EQ("\xC0", spinnerText(9, false));
  EXPECT_EQ("\u2518", spinnerText(7, true));
  EXPECT_EQ("\u250C", spinnerText(3, true));
}

// Only 1 takes the singular, 0 takes the plural, and a kill count of 0 drops its part of the line.
TEST(StatisticsLines, ChooseSingularAndPlural) {
  EXPECT_EQ("kelpie: 1 article read", articleCountLine("kelpie", 1, 0));
  EXPECT_EQ("kelpie: 0 articles read", articleCountLine("kelpie", 0, 0));
  EXPECT_EQ("kelpie: 5 articles read, 2 articles killed",
            articleCountLine("kelpie", 5, 2));
  EXPECT_EQ("kelpie: 5 articles read, 1 article killed",
            articleCountLine("kelpie", 5, 1));
  EXPECT_EQ("kelpie: 1 thread was connected successfully\n",
            connectedLine("kelpie", 1));
  EXPECT_EQ("kelpie: 2 threads were connected successfully\n",
            connectedLine("kelpie", 2));
}

TEST(KilledText, CutsLongReasonsTo75CharactersAndMarksIt) {
  EXPECT_EQ("kelpie:       Subject: spam",
            killedText("kelpie", "Subject: spam"));
  const std::string reason = "Subject: " + std::string(100, 'x');
  const std::string text = killedText("kelpie", reason);
  // 75 characters kept plus the four of "[..]".
  EXPECT_EQ(79u, text.size());
  EXPECT_EQ(("kelpie:       " + reason).substr(0, 75) + "[..]", text);
  // Exactly 74 characters stay as they are.
  const std::string fits(74 - 14, 'y');
  EXPECT_EQ("kelpie:       " + fits, killedText("kelpie", fits));
}

}  // namespace
