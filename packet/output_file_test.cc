/*
 * Checks on real files in a temporary directory that an output file either takes effect whole or
 * leaves the directory as it was. The first group follows temporary files through completion,
 * rename and removal; the second follows appended files through keeping and cutting back. Inner
 * blocks matter: their end runs the destructor, which is the undo under test. Write failures are
 * provoked with a file size limit, which shows up as EFBIG.
 */
#include "packet/output_file.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_names.h"
#include "gtest/gtest.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace {

bool exists(const std::string& path) {
  struct stat info;
  // lstat() does not follow links, so a dangling link counts as existing too.
  return ::lstat(path.c_str(), &info) == 0;
}

// The names in dir, sorted.
std::vector<std::string> names(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    out.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the list comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OutputFileTemporary, ReplacesTargetOnlyWhenCommitted) {
  TempDir dir;
  dir.write("0000001.MSG", "old");
  {
    OutputFile out;
    ASSERT_TRUE(out.createTemporary(dir.file("t.tmp")));
    ASSERT_TRUE(out.append("new "));
    // Five bytes more than the buffer holds: the pending "new " is flushed first and this piece is
    // then written directly, so the final comparison also proves the order.
    ASSERT_TRUE(out.append(std::string(OutputFile::kBufferBytes + 5, 'x')));
    ASSERT_TRUE(out.complete());
    // Completing closes the temporary file but leaves the target untouched until commit().
    EXPECT_EQ("old", dir.read("0000001.MSG"));
    ASSERT_TRUE(out.commit(dir.file("0000001.MSG")));
  }
  EXPECT_EQ("new " + std::string(OutputFile::kBufferBytes + 5, 'x'),
            dir.read("0000001.MSG"));
  EXPECT_EQ(std::vector<std::string>{"0000001.MSG"}, names(dir));
  EXPECT_TRUE(syncDirectory(dir.path()));
}

TEST(OutputFileTemporary, IsRemovedUnlessCommitted) {
  TempDir dir;
  {
    // One file is left in the Temporary state and one in Completed, as discard() removes them in
    // different ways.
    OutputFile open;
    ASSERT_TRUE(open.createTemporary(dir.file("a.tmp")));
    ASSERT_TRUE(open.append("x"));
    OutputFile completed;
    ASSERT_TRUE(completed.createTemporary(dir.file("b.tmp")));
    ASSERT_TRUE(completed.complete());
    EXPECT_TRUE(exists(completed.name()));
  }
  EXPECT_TRUE(names(dir).empty());
}

TEST(OutputFileTemporary, NeverTakesAPredictableOrExistingName) {
  // A link planted under the name a temporary file would get is left
  // alone, and so is its victim.
  TempDir dir;
  dir.write("victim", "mine");
  std::filesystem::create_symlink("victim", dir.file("a.tmp"));
  OutputFile first;
  OutputFile second;
  ASSERT_TRUE(first.createTemporary(dir.file("a.tmp")));
  ASSERT_TRUE(second.createTemporary(dir.file("a.tmp")));
  EXPECT_NE(first.name(), second.name());
  // rfind() with position 0 can match only at the start, so a result of 0 means that the name has
  // this prefix.
  EXPECT_EQ(0u, first.name().rfind(dir.file("a.tmp."), 0)) << first.name();
  struct stat info;
  ASSERT_EQ(0, ::lstat(first.name().c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  ASSERT_TRUE(first.append("new"));
  ASSERT_TRUE(first.complete());
  EXPECT_EQ("mine", dir.read("victim"));
}

TEST(OutputFileTemporary, FailedRenameKeepsTemporaryForDiscard) {
  TempDir dir;
  OutputFile out;
  ASSERT_TRUE(out.createTemporary(dir.file("a.tmp")));
  ASSERT_TRUE(out.complete());
  // The missing directory makes the rename fail with ENOENT; the state remains Completed, which
  // lets the later discard() find the file.
  EXPECT_FALSE(out.commit(dir.file("no/such/dir")));
  EXPECT_EQ(ENOENT, out.errorNumber());
  EXPECT_TRUE(exists(out.name()));
  out.discard();
  EXPECT_TRUE(names(dir).empty());
}

TEST(OutputFileTemporary, FullDiskFailsAndRemovesTheFile) {
  TempDir dir;
  OutputFile out;
  ASSERT_TRUE(out.createTemporary(dir.file("a.tmp")));
  {
    FileSizeLimit limit(1000);
    // 2000 bytes fit into the buffer, so nothing meets the limit of 1000 until complete() flushes.
    ASSERT_TRUE(out.append(std::string(2000, 'x')));  // still buffered
    EXPECT_FALSE(out.complete());
    EXPECT_EQ(EFBIG, out.errorNumber());
    EXPECT_FALSE(out.append("more"));  // the first failure sticks
  }
  out.discard();
  EXPECT_TRUE(names(dir).empty());
}

TEST(OutputFileAppend, KeepAppendsAndDiscardCutsBack) {
  TempDir dir;
  dir.write("GLEAN.msg", "before");
  {
    OutputFile out;
    ASSERT_TRUE(out.openForAppend(dir.file("GLEAN.msg")));
    ASSERT_TRUE(out.append("+kept"));
    ASSERT_TRUE(out.keep());
  }
  EXPECT_EQ("before+kept", dir.read("GLEAN.msg"));
  {
    OutputFile out;
    ASSERT_TRUE(out.openForAppend(dir.file("GLEAN.msg")));
    // Twice the buffer size bypasses the buffer, so the file has really grown on disk before the
    // destructor cuts it back.
    ASSERT_TRUE(out.append(std::string(OutputFile::kBufferBytes * 2, 'y')));
    ASSERT_TRUE(out.flush());
  }  // destroyed without keep(): cut back
  EXPECT_EQ("before+kept", dir.read("GLEAN.msg"));
}

TEST(OutputFileAppend, CreatedFileIsRemovedOnDiscard) {
  TempDir dir;
  OutputFile out;
  ASSERT_TRUE(out.openForAppend(dir.file("NEW.msg")));
  ASSERT_TRUE(out.append("x"));
  // Without the flush the byte would still be in the buffer, and only an empty file would be
  // removed.
  ASSERT_TRUE(out.flush());
  EXPECT_TRUE(dir.exists("NEW.msg"));
  out.discard();
  EXPECT_FALSE(dir.exists("NEW.msg"));
}

TEST(OutputFileAppend, FullDiskOnKeepCutsBack) {
  TempDir dir;
  dir.write("GLEAN.msg", std::string(500, 'o'));
  OutputFile out;
  ASSERT_TRUE(out.openForAppend(dir.file("GLEAN.msg")));
  {
    FileSizeLimit limit(1000);
    // The 500 old bytes and 2000 new ones cross the limit of 1000 only when keep() flushes. keep()
    // then discards by itself, and errorNumber() still tells the reason afterwards.
    ASSERT_TRUE(out.append(std::string(2000, 'x')));
    EXPECT_FALSE(out.keep());
  }
  EXPECT_EQ(EFBIG, out.errorNumber());
  EXPECT_EQ(std::string(500, 'o'), dir.read("GLEAN.msg"));
}

TEST(OutputFileAppend, RefusesALinkOrASpecialFile) {
  TempDir dir;
  dir.write("victim", "mine");
  std::filesystem::create_symlink("victim", dir.file("LINK.msg"));
  // Following this link while creating would make "gone", which the last check rules out.
  std::filesystem::create_symlink("gone", dir.file("DANGLING.msg"));
  ASSERT_EQ(0, ::mkfifo(dir.file("FIFO.msg").c_str(), 0600));
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"LINK.msg", ELOOP},
      {"DANGLING.msg", ELOOP},
      {"FIFO.msg", kNotRegularFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputFile out;
    EXPECT_FALSE(out.openForAppend(dir.file(c.name)));
    // A failed open reports through errno alone; errorNumber() is set by failures after opening.
    EXPECT_EQ(c.error, errno);
  }
  EXPECT_EQ("mine", dir.read("victim"));
  EXPECT_FALSE(dir.exists("gone"));
}

TEST(OutputFileAppend, MissingDirectoryFailsToOpen) {
  TempDir dir;
  OutputFile out;
  EXPECT_FALSE(out.openForAppend(dir.file("none/x.msg")));
  EXPECT_EQ(ENOENT, errno);
  // The state stays Closed, so the destructor has nothing to undo.
  EXPECT_FALSE(out.isOpen());
}

}  // namespace
