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

}  // namespace
