#include "news/commands_file.h"

#include <gtest/gtest.h>

namespace {

using Ranges = std::vector<RequestedRange>;

TEST(ParseCommandsFile, ReadsRequestsRangesAndIllWords) {
  struct Case {
    const char* text;
    std::vector<CommandsEntry> entries;
  };
  const Case cases[] = {
      {"sendme comp.lang.c 100 105-107 200\n",
       {{"", "comp.lang.c", Ranges{{100, 100}, {105, 107}, {200, 200}}}}},
      {"SENDME comp.lang.c 5\n", {{"", "comp.lang.c", Ranges{{5, 5}}}}},
      {"fetch comp.lang.c 5\nsendme a.b 1\n",
       {{"fetch", "", {}}, {"", "a.b", Ranges{{1, 1}}}}},
      // The comma ends the list; the rest of the line goes.
      {"sendme comp.lang.c 12,13 14\n",
       {{"", "comp.lang.c", Ranges{{12, 12}}}}},
      // A descending range stands for its first number.
      {"sendme comp.lang.c 9-3\n", {{"", "comp.lang.c", Ranges{{9, 3}}}}},
      {"sendme a.b 7-\n", {{"", "a.b", Ranges{{7, 0}}}}},
      // No line feed at the end; tabs between numbers.
      {"sendme a.b 1\t2", {{"", "a.b", Ranges{{1, 1}, {2, 2}}}}},
      // A group name on the next line, as "%s" reads it.
      {"sendme\na.b 3\n", {{"", "a.b", Ranges{{3, 3}}}}},
      {"sendme", {{"", "", {}}}},
      // Numbers beyond the servers' range are cut to it.
      {"sendme a.b 99999999999\n",
       {{"", "a.b", Ranges{{2147483647L, 2147483647L}}}}},
      {"\n\n  \n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<CommandsEntry> entries = parseCommandsFile(c.text);
    ASSERT_EQ(c.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(c.entries[i].illWord, entries[i].illWord);
      EXPECT_EQ(c.entries[i].group, entries[i].group);
      EXPECT_EQ(c.entries[i].ranges, entries[i].ranges);
    }
  }
}

TEST(UnservedRequests, WritesWhatWasKeptAsRequests) {
  const std::vector<CommandsEntry> entries = parseCommandsFile(
      "sendme a.b 1-10 20 9-3\n"
      "fetch x 1\n"
      "sendme c.d 5 7-8\n"
      "sendme e.f 0 30-\n");
  {
    UnservedRequests kept(&entries);
    EXPECT_EQ("", kept.text());
    EXPECT_EQ(0, kept.count());
  }
  {
    // Single numbers from the jobs, in any order and twice, are joined.
    UnservedRequests kept(&entries);
    kept.keep(0, 7, 7);
    kept.keep(0, 3, 3);
    kept.keep(0, 4, 4);
    kept.keep(0, 4, 4);
    kept.keep(2, 8, 8);
    EXPECT_EQ("sendme a.b 3-4 7\nsendme c.d 8\n", kept.text());
    EXPECT_EQ(4, kept.count());
  }
  {
    // A request kept whole, as it stands for its numbers.
    UnservedRequests kept(&entries);
    kept.keepWhole(0);
    kept.keepWhole(1);  // an ill command is never kept
    kept.keepWhole(3);
    EXPECT_EQ("sendme a.b 1-10 20\nsendme e.f 30\n", kept.text());
  }
  {
    // The rest of the file from the middle of a range on.
    UnservedRequests kept(&entries);
    kept.keep(0, 2, 2);
    kept.keepRest(0, 0, 6);
    EXPECT_EQ("sendme a.b 2 6-10 20\nsendme c.d 5 7-8\nsendme e.f 30\n",
              kept.text());
    EXPECT_EQ(11, kept.count());
  }
  {
    // Read back, the text gives the same requests.
    UnservedRequests kept(&entries);
    kept.keepRest(2, 1, 8);
    const std::vector<CommandsEntry> again = parseCommandsFile(kept.text());
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ("c.d", again[0].group);
    EXPECT_EQ((Ranges{{8, 8}}), again[0].ranges);
    EXPECT_EQ((Ranges{{30, 30}}), again[1].ranges);
  }
}

}  // namespace
