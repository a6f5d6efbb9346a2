#include "packet/packet_lines.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(AreasLine, SplitsAtTabsWhenTheLineHasAnyElseAtBlanks) {
  struct Case {
    const char* line;
    int count;
    AreasLine entry;
    const char* written;  // nullptr: fewer than three fields
  };
  const Case cases[] = {
      {"0000001\tEmail\tbn\n",
       3,
       {"0000001", "Email", "bn", ""},
       "0000001\tEmail\tbn\n"},
      // An area name with blanks, as gleaner writes it.
      {"0000009\tLinux news\tbn\n",
       3,
       {"0000009", "Linux news", "bn", ""},
       "0000009\tLinux news\tbn\n"},
      // Blanks around a tab belong to the separator; runs of tabs separate
      // like one.
      {"  0000002 \t comp.lang.c  \t\t Bn\n",
       3,
       {"0000002", "comp.lang.c", "Bn", ""},
       "0000002\tcomp.lang.c\tBn\n"},
      // Without a tab any run of blanks separates.
      {"0000003  alt.test Bn\n",
       3,
       {"0000003", "alt.test", "Bn", ""},
       "0000003\talt.test\tBn\n"},
      // What follows the encoding word keeps its separator as read.
      {"0000004\talt.test\tBn \t x,y  \n",
       3,
       {"0000004", "alt.test", "Bn", " \t x,y  "},
       "0000004\talt.test\tBn \t x,y  \n"},
      {"0000005\tEmail\tbn x\r\n",
       3,
       {"0000005", "Email", "bn", " x\r"},
       "0000005\tEmail\tbn x\r\n"},
      // A line without its line feed gets one.
      {"0000006\tEmail\tbn",
       3,
       {"0000006", "Email", "bn", ""},
       "0000006\tEmail\tbn\n"},
      // Too few tabs to separate three fields: split at blanks, as before.
      {"0000007\tLinux news bn\n",
       3,
       {"0000007", "Linux", "news", " bn"},
       "0000007\tLinux\tnews bn\n"},
      {"0000008  Email \tmn  extra\n",
       3,
       {"0000008", "Email", "mn", "  extra"},
       "0000008\tEmail\tmn  extra\n"},
      {"0000010\tEmail\n", 2, {"0000010", "Email", "", ""}, nullptr},
      {"x y\n", 2, {"x", "y", "", ""}, nullptr},
      {"\n", 0, {}, nullptr},
      {"", 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    AreasLine entry;
    EXPECT_EQ(c.count, splitAreasLine(c.line, &entry));
    EXPECT_EQ(c.entry.prefix, entry.prefix);
    EXPECT_EQ(c.entry.areaName, entry.areaName);
    EXPECT_EQ(c.entry.encoding, entry.encoding);
    EXPECT_EQ(c.entry.rest, entry.rest);
    if (c.written != nullptr) {
      EXPECT_EQ(c.written, formatAreasLine(entry));
    }
  }
}

TEST(RepliesLine, SplitsThreeFieldsByTheSameRule) {
  struct Case {
    const char* line;
    bool ok;
    const char* base;
    const char* kind;
    const char* type;
  };
  const Case cases[] = {
      {"MAIL\tmail\tb", true, "MAIL", "mail", "b"},
      {"  R0000000 news   Bn extra words", true, "R0000000", "news", "Bn"},
      {"NEWS news B", true, "NEWS", "news", "B"},
      {"X\tpost\tu", true, "X", "post", "u"},
      {"MY FILE\tmail\tb", true, "MY FILE", "mail", "b"},
      {"NEWS\tnews\tBinary more", true, "NEWS", "news", "Binary"},
      {"MAIL mail", false, "", "", ""},
      {"NEWS\tnews\t", false, "", "", ""},
      {"", false, "", "", ""},
      {" \t ", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<RepliesLine> parsed = parseRepliesLine(c.line);
    ASSERT_EQ(c.ok, parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(c.base, parsed->baseName);
    EXPECT_EQ(c.kind, parsed->kind);
    EXPECT_EQ(c.type, parsed->type);
  }
  // A field longer than the name buffers makes the line malformed.
  const std::string at(kMaxRepliesFieldChars, 'n');
  EXPECT_TRUE(parseRepliesLine(at + " mail b").has_value());
  EXPECT_FALSE(parseRepliesLine(at + "n mail b").has_value());
  EXPECT_FALSE(parseRepliesLine("n\tmail\t" + at + "b").has_value());
}

}  // namespace
