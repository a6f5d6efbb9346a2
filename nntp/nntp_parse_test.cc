/*
 * Feeds literal reply lines to the NNTP text functions and checks what comes back, with no server
 * or socket involved. Where a test walks a table, SCOPED_TRACE adds the row's input or name to a
 * failure message, and the EXPECT checks let the later rows still run. Only the clock test takes
 * its input from the machine.
 */
#include "nntp/nntp_parse.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(NntpParse, ReadsTheThreeNumbersOfAGroupReply) {
  struct Case {
    const char* reply;
    long count, first, last;
  };
  // The first row has a count of 5 in a range of 100 numbers, so count must come from the reply
  // and not from last - first + 1.
  const Case cases[] = {
      {"211 5 1 100 alt.test", 5, 1, 100},
      {"211 0 0 0 empty.group", 0, 0, 0},
      {"211 12 3 14", 12, 3, 14},
      // Missing numbers count as 0: the group looks empty.
      {"211 7 2", 7, 2, 0},
      {"211 7", 7, 0, 0},
      {"211", 0, 0, 0},
      {"211 group selected", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const GroupNumbers numbers = parseGroupReply(c.reply);
    EXPECT_EQ(c.count, numbers.count);
    EXPECT_EQ(c.first, numbers.first);
    EXPECT_EQ(c.last, numbers.last);
  }
}

TEST(NntpParse, BuildsNewGroupsFromAFourteenDigitStamp) {
  struct Case {
    const char* stamp;
    const char* command;
    int code;
  };
  // In the second row the century is dropped and the text after the digits ignored: 20261221232944
  // splits into 20, 261221 and 232944.
  const Case cases[] = {
      {"19980807123456", "NEWGROUPS 980807 123456 GMT", 231},
      {"20261221232944 trailing", "NEWGROUPS 261221 232944 GMT", 231},
      {"", "LIST", 215},
      {"yesterday", "LIST", 215},
      {"1998080712345", "LIST", 215},   // 13 digits
      {"1998080712345x", "LIST", 215},  // not all digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(c.command, newGroupsCommand(c.stamp));
    EXPECT_EQ(c.code, newGroupsExpectedCode(c.stamp));
  }
}

TEST(NntpParse, TakesTheFirstWordOfADateReply) {
  EXPECT_EQ("19980807120000", parseDateReply("111 19980807120000"));
  EXPECT_EQ("19980807120000", parseDateReply("111  19980807120000 extra"));
  EXPECT_EQ(std::nullopt, parseDateReply("111"));
  // A blank with no word after it must give nullopt, not an empty string.
  EXPECT_EQ(std::nullopt, parseDateReply("111 "));
}

TEST(NntpParse, StampsTheClockInFourteenDigits) {
  const std::string stamp = utcTimeStamp();
  ASSERT_EQ(14u, stamp.size());
  // 231 is expected only for a stamp that begins with 14 digits, so with the length check this
  // proves that every character is a digit.
  EXPECT_EQ(231, newGroupsExpectedCode(stamp));
  // Holds for the years 2000 to 2099; a machine whose clock is set earlier fails here.
  EXPECT_EQ("20", stamp.substr(0, 2));
}

TEST(NntpParse, KnowsTheAnswersThatMeanTheServerHasTheArticle) {
  struct Case {
    const char* reply;
    bool isPosted;
  };
  // The inner code counts only behind a 441, at the start of its text and as a whole number: 4350
  // is not 435.
  const Case cases[] = {
      // A duplicate: the server has the article already.
      {"435 Duplicate", true},
      {"441 435 Duplicate", true},  // INN's reader server
      {"441  435 Duplicate", true},
      // Refusals: no server holds the article, it stays queued.
      {"441 437 Unwanted newsgroup", false},
      {"437 Unwanted newsgroup", false},
      {"441 posting failed (code 435)", false},
      {"441 Duplicate, 435", false},
      {"441 posting failed", false},
      {"441 4350 bytes too long", false},
      {"4350 odd answer", false},
      {"240 435 ok", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(c.isPosted, isAlreadyPosted(c.reply));
  }
}

TEST(NntpParse, CutsGroupNames) {
  EXPECT_EQ("alt.test", groupNameOf("alt.test 0000000012 0000000001 y"));
  EXPECT_EQ("alt.test", groupNameOf("alt.test"));
  // The cut is at the first blank, here position 0, so nothing is left.
  EXPECT_EQ("", groupNameOf(" leading"));
}

}  // namespace

TEST(OffersCompressDeflate, FindsTheAlgorithmOnTheCompressLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool offers;
  };
  const Case cases[] = {
      {"INN's list", {"VERSION 2", "COMPRESS DEFLATE", "READER"}, true},
      {"letter case and tabs", {"compress\tfoo  Deflate"}, true},
      {"another algorithm only", {"COMPRESS LZ4"}, false},
      {"no COMPRESS line", {"VERSION 2", "DEFLATE", "READER"}, false},
      {"the word alone", {"COMPRESS"}, false},
      {"not the first word",
       {"X-COMPRESS DEFLATE", "XCOMPRESS DEFLATE"},
       false},
      {"part of a word", {"COMPRESS DEFLATE2"}, false},
      {"empty list", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.offers, offersCompressDeflate(c.lines));
  }
}

TEST(NntpCapabilities, FindsAKeywordAsTheFirstWordOfALine) {
  // Only "  starttls" can satisfy the STARTTLS lookup, which needs leading blanks skipped and case
  // ignored; in the SASL line the word comes second.
  const std::vector<std::string> list = {"VERSION 2", "READER", "  starttls",
                                         "SASL STARTTLS"};
  EXPECT_TRUE(offersCapability(list, "STARTTLS"));
  EXPECT_TRUE(offersCapability(list, "reader"));
  EXPECT_FALSE(offersCapability({"SASL STARTTLS", "STARTTLSX"}, "STARTTLS"));
  EXPECT_FALSE(offersCapability({}, "STARTTLS"));
  EXPECT_FALSE(offersCapability({"", " "}, "STARTTLS"));
}
