#include "tools/recaster/areas_entry.h"

#include "gtest/gtest.h"

namespace {

TEST(AreasEntry, SplitsThreeWordsAndKeepsTheRest) {
  struct Case {
    const char* line;
    bool isWhole;
    AreasEntry entry;
    const char* written;
  };
  const Case cases[] = {
      {"0000001\tEmail\tbn\n",
       true,
       {"0000001", "Email", "bn", ""},
       "0000001\tEmail\tbn\n"},
      // Any run of blanks and tabs separates; written back with tabs.
      {"  0000002 \t comp.lang.c  Bn\n",
       true,
       {"0000002", "comp.lang.c", "Bn", ""},
       "0000002\tcomp.lang.c\tBn\n"},
      // A fourth field keeps its separator as read.
      {"0000003\talt.test\tBn \t x,y  \n",
       true,
       {"0000003", "alt.test", "Bn", " \t x,y  "},
       "0000003\talt.test\tBn \t x,y  \n"},
      // A line without its line feed gets one.
      {"0000004\tEmail\tbn",
       true,
       {"0000004", "Email", "bn", ""},
       "0000004\tEmail\tbn\n"},
      {"x y\n", false, {}, nullptr},
      {"\n", false, {}, nullptr},
      {"", false, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    AreasEntry entry;
    ASSERT_EQ(c.isWhole, splitAreasLine(c.line, &entry));
    if (!c.isWhole) continue;
    EXPECT_EQ(c.entry.prefix, entry.prefix);
    EXPECT_EQ(c.entry.areaName, entry.areaName);
    EXPECT_EQ(c.entry.encoding, entry.encoding);
    EXPECT_EQ(c.entry.rest, entry.rest);
    EXPECT_EQ(c.written, formatAreasLine(entry));
  }
}

}  // namespace
