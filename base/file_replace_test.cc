/*
 * Runs replaceFile and the sync helpers on real files in temporary directories and checks
 * contents, permission bits, errno and leftovers. Two helpers reduce the state on disk to one
 * value, so that a single comparison shows a wrong mode or a stray file. Failures are provoked
 * through the file system itself, with a missing directory or a directory as the target.
 */
#include "base/file_replace.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/support/temp_dir.h"

namespace {

// Returns the permission bits without the file type, or -1 if stat fails, which no real mode
// equals.
int modeOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// The names in dir, sorted, so that a test sees any temporary file left
// behind.
std::string entriesOf(const TempDir& dir) {
  // directory_iterator promises no order; the set makes the joined string comparable.
  std::set<std::string> sorted;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    sorted.insert(entry.path().filename().string());
  std::string names;
  for (const std::string& name : sorted) {
    if (!names.empty()) names += " ";
    names += name;
  }
  return names;
}

TEST(ReplaceFile, WritesContentsInTheChosenMode) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    FileReplaceOptions options;
    const char* after;
    const char* old;  // nullptr: no ".old" file
    const char* entries;
  };
  const Case cases[] = {
      {"new text file", nullptr, {}, "a\r\nb\r\n", nullptr, "f"},
      {"binary keeps bytes", "x", {.isBinary = true}, "a\nb\n", nullptr, "f"},
      {"text replaces", "old\r\n", {}, "a\r\nb\r\n", nullptr, "f"},
      {"backup of the old file",
       "old\r\n",
       {.keepsOld = true},
       "a\r\nb\r\n",
       "old\r\n",
       "f f.old"},
      {"no backup without a file",
       nullptr,
       {.keepsOld = true},
       "a\r\nb\r\n",
       nullptr,
       "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.before != nullptr) dir.write("f", c.before);
    // The same four bytes are written in each case; text mode turns them into six, "a\r\nb\r\n".
    ASSERT_TRUE(replaceFile(dir.file("f"), "a\nb\n", c.options));
    EXPECT_EQ(c.after, dir.read("f"));
    EXPECT_EQ(c.old != nullptr, dir.exists("f.old"));
    if (c.old != nullptr) {
      EXPECT_EQ(c.old, dir.read("f.old"));
    }
    EXPECT_EQ(c.entries, entriesOf(dir));
  }
}

TEST(ReplaceFile, NewFileIsPrivateAndReplacedKeepsItsMode) {
  TempDir dir;
  ASSERT_TRUE(replaceFile(dir.file("new"), "x\n", {}));
  EXPECT_EQ(0600, modeOf(dir.file("new")));

  dir.write("kept", "x");
  // Read-only for everyone: the replacement still succeeds, because rename needs write permission
  // on the directory, not on the file.
  ASSERT_EQ(0, ::chmod(dir.file("kept").c_str(), 0444));
  ASSERT_TRUE(replaceFile(dir.file("kept"), "y\n", {}));
  EXPECT_EQ(0444, modeOf(dir.file("kept")));
  EXPECT_EQ("y\r\n", dir.read("kept"));
}

TEST(ReplaceFile, FailureLeavesTheFileAndNoTemporary) {
  TempDir dir;
  errno = 0;
  EXPECT_FALSE(replaceFile(dir.file("missing/f"), "x\n", {}));
  EXPECT_EQ(ENOENT, errno);

  // The rename fails when the target is a non-empty directory.
  ASSERT_EQ(0, ::mkdir(dir.file("d").c_str(), 0700));
  dir.write("d/inside", "keep");
  errno = 0;
  EXPECT_FALSE(replaceFile(dir.file("d"), "x\n", {}));
  EXPECT_NE(0, errno);
  EXPECT_EQ("keep", dir.read("d/inside"));
  // The temporary file was created beside the target as "d.XXXXXX"; finding only "d" shows that it
  // was removed.
  EXPECT_EQ("d", entriesOf(dir));
}

TEST(ReplaceFile, SyncsFilesAndDirectories) {
  TempDir dir;
  dir.write("f", "x");
  EXPECT_TRUE(syncPath(dir.file("f"), false));
  EXPECT_TRUE(syncPath(dir.path(), true));
  EXPECT_TRUE(syncDirectoryOf(dir.file("f")));
  errno = 0;
  // The directory part is "missing", which cannot be opened, so no fsync is reached.
  EXPECT_FALSE(syncDirectoryOf(dir.file("missing/f")));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
