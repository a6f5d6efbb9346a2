/*
 * Runs replaceFile and the sync functions on real files in temporary directories, then compares
 * contents, permission bits, link texts and directory listings. A listing is compared whole
 * because a leftover temporary file has a random suffix that no test could ask for by name.
 * Contents are given with LF and mostly expected with CR LF, since the options default to text
 * mode.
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

// The mask drops the file type bits, so a regular file's 0100600 compares as 0600. The -1 for a
// failed stat equals no mode.
int modeOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// The names in dir, sorted, so that a test sees any temporary file left
// behind.
std::string entriesOf(const TempDir& dir) {
  // directory_iterator promises no order; the set gives one, so that the result can be compared
  // with a fixed string such as "f f.old".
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
    // A new directory for each case, so that one case's "f.old" cannot show up in the next.
    TempDir dir;
    if (c.before != nullptr) dir.write("f", c.before);
    // The same 4 bytes go in each time: text mode makes 6 of them, binary mode leaves 4.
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
  ASSERT_EQ(0, ::chmod(dir.file("kept").c_str(), 0444));
  // Mode 0444 does not get in the way: the temporary file is already open for writing when it
  // takes over these bits, and the rename needs write permission on the directory, not on the
  // file.
  ASSERT_TRUE(replaceFile(dir.file("kept"), "y\n", {}));
  EXPECT_EQ(0444, modeOf(dir.file("kept")));
  EXPECT_EQ("y\r\n", dir.read("kept"));
}

TEST(ReplaceFile, FailureLeavesTheFileAndNoTemporary) {
  TempDir dir;
  errno = 0;
  // mkstemp fails in the missing directory, so nothing has been created yet.
  EXPECT_FALSE(replaceFile(dir.file("missing/f"), "x\n", {}));
  EXPECT_EQ(ENOENT, errno);

  // The rename fails when the target is a non-empty directory.
  ASSERT_EQ(0, ::mkdir(dir.file("d").c_str(), 0700));
  dir.write("d/inside", "keep");
  errno = 0;
  // Here the temporary file beside "d" is fully written before the rename fails, so the listing
  // below shows that it is removed again.
  EXPECT_FALSE(replaceFile(dir.file("d"), "x\n", {}));
  EXPECT_NE(0, errno);
  EXPECT_EQ("keep", dir.read("d/inside"));
  EXPECT_EQ("d", entriesOf(dir));
}

TEST(ReplaceFile, SyncsFilesAndDirectories) {
  TempDir dir;
  dir.write("f", "x");
  EXPECT_TRUE(syncPath(dir.file("f"), false));
  EXPECT_TRUE(syncPath(dir.path(), true));
  EXPECT_TRUE(syncDirectoryOf(dir.file("f")));
  errno = 0;
  // The directory is what gets opened, so its absence gives the ENOENT, not that of "f".
  EXPECT_FALSE(syncDirectoryOf(dir.file("missing/f")));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace

namespace {

// A missing file also gives "<no link>", so a check for a regular file needs its contents read
// too. readlink adds no NUL, hence the length.
std::string linkText(const std::string& path) {
  char text[4096];
  const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
  return length < 0 ? std::string("<no link>")
                    : std::string(text, static_cast<std::size_t>(length));
}

TEST(ReplaceFile, FollowsLinksToTheirTargetWhenAsked) {
  TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.file("dotfiles").c_str(), 0700));
  dir.write("dotfiles/newsrc", "old\r\n");
  // newsrc -> step (relative) -> dotfiles/newsrc (absolute)
  ASSERT_EQ(0, ::symlink(dir.file("dotfiles/newsrc").c_str(),
                         dir.file("step").c_str()));
  ASSERT_EQ(0, ::symlink("step", dir.file("newsrc").c_str()));
  const FileReplaceOptions follow{.keepsOld = true, .followsLinks = true};
  // Two links are followed, the relative one from the directory that holds it, and the new file is
  // renamed into "dotfiles".
  ASSERT_TRUE(replaceFile(dir.file("newsrc"), "new\n", follow));
  EXPECT_EQ("step", linkText(dir.file("newsrc")));
  EXPECT_EQ(dir.file("dotfiles/newsrc"), linkText(dir.file("step")));
  EXPECT_EQ("new\r\n", dir.read("dotfiles/newsrc"));
  // The backup is a file of the old state beside the name given, and the
  // temporary file went away from the target's directory.
  EXPECT_EQ("<no link>", linkText(dir.file("newsrc.old")));
  // The old contents survive under this name because the rename switches the directory entry and
  // does not write into the old file.
  EXPECT_EQ("old\r\n", dir.read("newsrc.old"));
  EXPECT_EQ("dotfiles newsrc newsrc.old step", entriesOf(dir));
  EXPECT_EQ("newsrc", [&] {
    std::string names;
    for (const auto& e :
         std::filesystem::directory_iterator(dir.file("dotfiles")))
      names += e.path().filename().string();
    return names;
  }());

  // A dangling link: the file is made where it points.
  ASSERT_EQ(0, ::symlink("dotfiles/newstime", dir.file("newstime").c_str()));
  // The backup is asked for here too, but there is no old file to make it from.
  ASSERT_TRUE(replaceFile(dir.file("newstime"), "t\n", follow));
  EXPECT_EQ("dotfiles/newstime", linkText(dir.file("newstime")));
  EXPECT_EQ("t\r\n", dir.read("dotfiles/newstime"));

  // Without the option the link itself is replaced, as for packet files.
  ASSERT_TRUE(replaceFile(dir.file("step"), "plain\n", {}));
  EXPECT_EQ("<no link>", linkText(dir.file("step")));
  EXPECT_EQ("new\r\n", dir.read("dotfiles/newsrc"));
}

TEST(ReplaceFile, RefusesALinkLoop) {
  TempDir dir;
  ASSERT_EQ(0, ::symlink("b", dir.file("a").c_str()));
  ASSERT_EQ(0, ::symlink("a", dir.file("b").c_str()));
  errno = 0;
  // Each name leads to the other, so the search gives up after its step limit, before a temporary
  // file is made.
  EXPECT_FALSE(replaceFile(dir.file("a"), "x\n", {.followsLinks = true}));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ("b", linkText(dir.file("a")));
  EXPECT_EQ("a b", entriesOf(dir));
}

}  // namespace
