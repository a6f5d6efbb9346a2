/*
 * Exercises both uses of an OutputFile on real files in a TempDir. A temporary goes through
 * createTemporary, append, complete and commit, which puts it in the target's place; an existing
 * or new file goes through openForAppend, append and keep. Until commit or keep succeeds, discard
 * or the destructor undoes the work, either by removing the created file or by cutting an older
 * one back to its former length. Failures come from missing directories and from a FileSizeLimit
 * used in place of a full disk.
 */
#include "packet/output_file.h"

#include <errno.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(OutputFileTemporary, ReplacesTargetOnlyWhenCommitted) {
  TempDir dir;
  dir.write("0000001.MSG", "old");
  {
    OutputFile out;
    ASSERT_TRUE(out.createTemporary(dir.file("t.tmp")));
    ASSERT_TRUE(out.append("new "));
    // With the 4 bytes before it this makes kBufferBytes + 9, so the order of the bytes is checked
    // across the end of a buffer.
    ASSERT_TRUE(out.append(std::string(OutputFile::kBufferBytes + 5, 'x')));
    ASSERT_TRUE(out.complete());
    EXPECT_EQ("old", dir.read("0000001.MSG"));
    ASSERT_TRUE(out.commit(dir.file("0000001.MSG")));
  }
  EXPECT_EQ("new " + std::string(OutputFile::kBufferBytes + 5, 'x'),
            dir.read("0000001.MSG"));
  EXPECT_FALSE(dir.exists("t.tmp"));
  EXPECT_TRUE(syncDirectory(dir.path()));
}

TEST(OutputFileTemporary, IsRemovedUnlessCommitted) {
  TempDir dir;
  {
    // Both objects die at the end of this block, one before complete() and the other after it but
    // without commit().
    OutputFile open;
    ASSERT_TRUE(open.createTemporary(dir.file("a.tmp")));
    ASSERT_TRUE(open.append("x"));
    OutputFile completed;
    ASSERT_TRUE(completed.createTemporary(dir.file("b.tmp")));
    ASSERT_TRUE(completed.complete());
    EXPECT_TRUE(dir.exists("b.tmp"));
  }
  EXPECT_FALSE(dir.exists("a.tmp"));
  EXPECT_FALSE(dir.exists("b.tmp"));
}

TEST(OutputFileTemporary, FailedRenameKeepsTemporaryForDiscard) {
  TempDir dir;
  OutputFile out;
  ASSERT_TRUE(out.createTemporary(dir.file("a.tmp")));
  ASSERT_TRUE(out.complete());
  // The rename fails because the parent directories do not exist. The temporary has to survive
  // that, still owned by the object, until discard().
  EXPECT_FALSE(out.commit(dir.file("no/such/dir")));
  EXPECT_EQ(ENOENT, out.errorNumber());
  EXPECT_TRUE(dir.exists("a.tmp"));
  out.discard();
  EXPECT_FALSE(dir.exists("a.tmp"));
}

TEST(OutputFileTemporary, FullDiskFailsAndRemovesTheFile) {
  TempDir dir;
  OutputFile out;
  ASSERT_TRUE(out.createTemporary(dir.file("a.tmp")));
  {
    FileSizeLimit limit(1000);
    ASSERT_TRUE(out.append(std::string(2000, 'x')));  // still buffered
    EXPECT_FALSE(out.complete());
    EXPECT_EQ(EFBIG, out.errorNumber());
    EXPECT_FALSE(out.append("more"));  // the first failure sticks
  }
  out.discard();
  EXPECT_FALSE(dir.exists("a.tmp"));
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
    // Two buffers' worth and the flush put bytes into the file itself, so the destructor has to
    // shorten the file and not merely drop a buffer.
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
    // 500 old and 2000 new bytes exceed the limit of 1000, so up to 500 new bytes may be in the
    // file when keep() fails; those must go too.
    ASSERT_TRUE(out.append(std::string(2000, 'x')));
    EXPECT_FALSE(out.keep());
  }
  EXPECT_EQ(EFBIG, out.errorNumber());
  EXPECT_EQ(std::string(500, 'o'), dir.read("GLEAN.msg"));
}

TEST(OutputFileAppend, MissingDirectoryFailsToOpen) {
  TempDir dir;
  OutputFile out;
  EXPECT_FALSE(out.openForAppend(dir.file("none/x.msg")));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(out.isOpen());
}

}  // namespace
