/*
 * Checks the name lookup on entries of a temporary directory, and the name filter and the refusal
 * test on plain values.
 */
#include "base/file_names.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

TEST(ResolveFileName, FindsTheEntryIgnoringCase) {
  TempDir dir;
  dir.write("areas", "x");
  EXPECT_EQ(dir.file("areas"), resolveFileName(dir.file("AREAS")));
  EXPECT_EQ(dir.file("areas"), resolveFileName(dir.file("areas")));
  // A missing file keeps the caller's spelling.
  EXPECT_EQ(dir.file("0000001.MSG"), resolveFileName(dir.file("0000001.MSG")));
  // Two entries that differ only in case: the exact one wins, else none.
  dir.write("Replies", "a");
  dir.write("REPLIES", "b");
  // The exact spelling is found by lstat at once, so the directory is not scanned and the twin
  // does not count.
  EXPECT_EQ(dir.file("REPLIES"), resolveFileName(dir.file("REPLIES")));
  EXPECT_EQ(dir.file("replies"), resolveFileName(dir.file("replies")));
}

TEST(IsSafeFileName, RefusesNamesLeavingTheDirectory) {
  EXPECT_TRUE(isSafeFileName("R0000001"));
  // Only the exact names "." and ".." are refused, not a name that starts with dots.
  EXPECT_TRUE(isSafeFileName("..x"));
  // The length 3 keeps the NUL inside the last name; without it the view would be "a", which
  // passes.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("a\\b"),
        std::string_view("a\0b", 3)})
    EXPECT_FALSE(isSafeFileName(bad)) << bad;
}

TEST(IsRefusedPacketFile, NamesALinkAndAFileThatIsNotRegular) {
  EXPECT_TRUE(isRefusedPacketFile(ELOOP));
  EXPECT_TRUE(isRefusedPacketFile(kNotRegularFile));
  EXPECT_FALSE(isRefusedPacketFile(ENOENT));
  EXPECT_FALSE(isRefusedPacketFile(EISDIR));
}
