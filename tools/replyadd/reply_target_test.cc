#include "tools/replyadd/reply_target.h"

#include <gtest/gtest.h>

#include "base/file_stream.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ReplyTarget, JudgesOneLine) {
  struct Case {
    const char* line;
    bool news;
    const char* baseName;  // nullptr: the line does not fit
    char type;
  };
  const Case cases[] = {
      {"NEWS\tnews\tB", true, "NEWS", 'B'},
      {"X\tmail\tB", true, "X", 'B'},  // for B and b the type alone decides
      {"NEWS\tnews\tu", true, "NEWS", 'u'},
      {"NEWS\tNeWs\tu", true, "NEWS", 'u'},
      {"NEWS\tmail\tu", true, nullptr, 0},
      {"NEWS\tnews\tb", true, nullptr, 0},
      {"MAIL\tmail\tb", false, "MAIL", 'b'},
      {"MAIL\tMAIL\tu", false, "MAIL", 'u'},
      {"MAIL\tmail\tB", false, nullptr, 0},
      {"NEWS\tnews\tBinary", true, "NEWS", 'B'},  // the first letter counts
      // Split as kelpie splits it: blanks separate in a line without tabs,
      // and in a line with tabs a field may hold blanks.
      {"NEWS news B", true, "NEWS", 'B'},
      {"MY NEWS\tnews\tB", true, "MY NEWS", 'B'},
      {"NEWS\tnews", true, nullptr, 0},
      {"NEWS\tnews\t", true, nullptr, 0},
      {"", true, nullptr, 0},
      // A name that leads out of the packet directory is never written to.
      {"../up\tnews\tB", true, nullptr, 0},
      {"a/b\tnews\tB", true, nullptr, 0},
      {"a\\b\tnews\tB", true, nullptr, 0},
      {"..\tnews\tB", true, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<ReplyTarget> target = fittingTarget(c.line, c.news);
    ASSERT_EQ(c.baseName != nullptr, target.has_value());
    if (!target) continue;
    EXPECT_EQ(c.baseName, target->baseName);
    EXPECT_EQ(c.type, target->type);
  }
  // A base name that kelpie would refuse is never chosen either.
  EXPECT_TRUE(fittingTarget(std::string(255, 'n') + "\tnews\tB", true));
  EXPECT_FALSE(fittingTarget(std::string(256, 'n') + "\tnews\tB", true));
}

std::optional<ReplyTarget> chooseFrom(const std::string& replies, bool news) {
  TempDir dir;
  dir.write("replies", replies);
  FileStream stream;
  // EXPECT lets the helper return a value; ASSERT would need a void function.
  EXPECT_TRUE(stream.open(dir.file("replies").c_str(), FileStream::kRead, false,
                          false));
  // The target holds its own strings, so it outlives the stream and the directory that go away
  // here.
  return chooseReplyTarget(&stream, news);
}

TEST(ReplyTarget, PrefersTheLastLineNamedNewsOrMail) {
  struct Case {
    const char* replies;
    bool news;
    const char* baseName;  // nullptr: no target
  };
  // In the row with "news" and "News" both names match NEWS without regard to case; the later line
  // wins and its own spelling is returned. The rows that hold a mail and a news line show that
  // lines of the other sort are passed over, even when nothing else is left.
  const Case cases[] = {
      {"X1\tnews\tB\nNEWS\tnews\tB\n", true, "NEWS"},
      {"X1\tnews\tB\nX2\tnews\tB\n", true, "X1"},
      {"news\tnews\tu\r\nX\tnews\tB\r\nNews\tnews\tB\r\n", true, "News"},
      {"MAIL\tmail\tb\nNEWS\tnews\tB\n", true, "NEWS"},
      {"MAIL\tmail\tb\nNEWS\tnews\tB\n", false, "MAIL"},
      {"NEWS\tnews\tB\n", false, nullptr},
      {"", true, nullptr},
      // A cut line: the part past 511 characters is dropped, not reread.
      {"LONG\tnews\tB\tpad", true, "LONG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replies);
    std::optional<ReplyTarget> target = chooseFrom(c.replies, c.news);
    ASSERT_EQ(c.baseName != nullptr, target.has_value());
    if (target) {
      EXPECT_EQ(c.baseName, target->baseName);
    }
  }
  // The rest of a long line is not read as a line of its own.
  std::string longLine = std::string(520, 'z') + "\tNEWS\tnews\tB\n";
  // The 511 characters kept of this line are all "z" with no tab, so there is no type and no fit.
  EXPECT_FALSE(chooseFrom(longLine, true));
}

TEST(ReplyTarget, NewNameSkipsTakenFilesInAnyCase) {
  TempDir dir;
  ReplyTarget first = newReplyTarget(true, dir.path());
  EXPECT_EQ("NEWS", first.baseName);
  EXPECT_EQ('B', first.type);
  dir.write("NEWS.msg", "x");
  dir.write("news1.MSG", "x");
  // NEWS.msg blocks the plain word and news1.MSG blocks NEWS1 despite its case, which leaves
  // NEWS2. Mail names are counted separately, so MAIL is still free.
  ReplyTarget third = newReplyTarget(true, dir.path());
  EXPECT_EQ("NEWS2", third.baseName);
  ReplyTarget mail = newReplyTarget(false, dir.path());
  EXPECT_EQ("MAIL", mail.baseName);
  EXPECT_EQ('b', mail.type);
}

TEST(ReplyTarget, RepliesLineIsTabSeparated) {
  // The kind column follows the news argument and not the target's type, so callers must pass the
  // two in agreement.
  EXPECT_EQ("NEWS1\tnews\tB\n", repliesLine({"NEWS1", 'B'}, true));
  EXPECT_EQ("MAIL\tmail\tb\n", repliesLine({"MAIL", 'b'}, false));
}

}  // namespace
