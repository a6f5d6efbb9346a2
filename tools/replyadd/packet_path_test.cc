/*
 * Checks the splitting of packet paths and the operand built from the result, each with a table of
 * cases run in a loop. The second test feeds the output of the split into archiveOperand, as both
 * must agree on where the path was cut.
 */
#include "tools/replyadd/packet_path.h"

#include <gtest/gtest.h>

namespace {

TEST(PacketPath, SplitsAtTheLastSlashOrBackslash) {
  struct Case {
    const char* path;
    const char* directory;  // nullptr: no directory part
    const char* fileName;
  };
  const Case cases[] = {
      {"/home/u/yarn/reply.zip", "/home/u/yarn", "reply.zip"},
      {"C:\\yarn\\reply.zip", "C:\\yarn", "reply.zip"},
      {"/a\\b/c\\r.zip", "/a\\b/c", "r.zip"},
      {"a\\b/r.zip", "a\\b", "r.zip"},
      {"./reply.zip", ".", "reply.zip"},
      {"/reply.zip", "/", "reply.zip"},
      {"reply.zip", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"/home/u/", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<PacketPath> split = splitPacketPath(c.path);
    ASSERT_EQ(c.directory != nullptr, split.has_value());
    // A row without a directory has null pointers, which must not reach the comparisons below.
    if (!split) continue;
    EXPECT_EQ(c.directory, split->directory);
    EXPECT_EQ(c.fileName, split->fileName);
  }
}

TEST(PacketPath, ArchiveOperandStaysValidAfterTheChangeOfDirectory) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* operand;
  };
  // The cwd column is the directory after the change: "sub/reply.zip" is seen from /w/sub, so
  // joining it to the path as typed would give /w/sub/sub/reply.zip. The row with a backslash is
  // absolute but is rebuilt, because it was not split at a "/".
  const Case cases[] = {
      {"/home/u/yarn/reply.zip", "/home/u/yarn", "/home/u/yarn/reply.zip"},
      {"sub/reply.zip", "/w/sub", "/w/sub/reply.zip"},
      {"./-odd.zip", "/w", "/w/-odd.zip"},
      {"/y\\reply.zip", "/y", "/y/reply.zip"},
      {"/reply.zip", "/", "/reply.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<PacketPath> split = splitPacketPath(c.path);
    ASSERT_TRUE(split);
    EXPECT_EQ(c.operand, archiveOperand(c.path, *split, c.cwd));
  }
}

}  // namespace
