#include "news/news_operations.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SummaryLine, TakesFieldsTwoToEightAndTheNumber) {
  struct Case {
    const char* overview;
    const char* summary;
    long number;
    bool isComplete;
  };
  const Case cases[] = {
      {"10\tHello\tjoe\t1 Jan 1998\t<id10>\t\t1234\t20",
       "\tHello\tjoe\t1 Jan 1998\t<id10>\t\t1234\t20\t10\n", 10, true},
      // Further fields (Xref) are dropped.
      {"11\ts\tf\td\t<m>\t<r>\t5\t2\tXref: h g:11",
       "\ts\tf\td\t<m>\t<r>\t5\t2\t11\n", 11, true},
      // An empty byte count, or one that begins with a blank, is "0".
      {"12\ts\tf\td\t<m>\t\t\t3", "\ts\tf\td\t<m>\t\t0\t3\t12\n", 12, true},
      {"13\ts\tf\td\t<m>\t\t 7\t3", "\ts\tf\td\t<m>\t\t0\t3\t13\n", 13, true},
      // Missing fields are empty; without a line count the line is not
      // complete.
      {"14\ts\tf", "\ts\tf\t\t\t\t0\t\t14\n", 14, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overview);
    long number = 0;
    bool isComplete = false;
    EXPECT_EQ(c.summary, summaryLine(c.overview, &number, &isComplete));
    EXPECT_EQ(c.number, number);
    EXPECT_EQ(c.isComplete, isComplete);
  }
}

TEST(SummaryLine, KeepsALongLineWholeWithItsLineEnd) {
  const std::string subject(12000, 's');
  const std::string references(9000, 'r');
  long number = 0;
  bool isComplete = false;
  EXPECT_EQ(
      "\t" + subject + "\tf\td\t<m>\t" + references + "\t9\t1\t7\n",
      summaryLine("7\t" + subject + "\tf\td\t<m>\t" + references + "\t9\t1",
                  &number, &isComplete));
  EXPECT_EQ(7, number);
  EXPECT_TRUE(isComplete);
}

}  // namespace
