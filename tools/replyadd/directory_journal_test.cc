/*
 * Runs the journal against real temporary directories: each journal test takes the snapshot,
 * changes the files as a run would, ends the journal in one of its three ways and compares the
 * directory listing. The file name rules on which the journal relies are tested first.
 */
#include "tools/replyadd/directory_journal.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "tests/support/temp_dir.h"
#include "tools/replyadd/reply_files.h"

namespace {

std::set<std::string> entries(const TempDir& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.path().c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Hidden names stay in the set, so a backup directory left behind would make the comparisons
    // fail.
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

// What an unpack and an append do to the directory.
void changeLikeARun(const TempDir& dir) {
  dir.write("NEWS.msg", "unpacked over the old one");
  dir.write("replies", "NEWS\tnews\tB\n");
  dir.write("MAIL.MSG", "new");
}

TEST(ReplyFiles, KnowsTheNamesOfThePacket) {
  EXPECT_TRUE(isMsgFileName("NEWS.msg"));
  EXPECT_TRUE(isMsgFileName("a.MSG"));
  // A name needs something before the extension, and a leading dot rules it out even when a stem
  // follows.
  EXPECT_FALSE(isMsgFileName(".msg"));
  EXPECT_FALSE(isMsgFileName(".x.msg"));
  EXPECT_FALSE(isMsgFileName("msg"));
  EXPECT_FALSE(isMsgFileName("a.msg.txt"));
  EXPECT_TRUE(isReplyFileName("REPLIES"));
  EXPECT_TRUE(isReplyFileName("replies"));
  EXPECT_FALSE(isReplyFileName("replies.old"));
}

TEST(DirectoryJournal, RollbackPutsTheReplyFilesBack) {
  TempDir dir;
  dir.write("NEWS.msg", "old");
  dir.write("reply.zip", "zip");
  {
    DirectoryJournal journal(dir.path());
    ASSERT_TRUE(journal.begin());
    changeLikeARun(dir);
    // Not a reply file name, so rollback() must leave it although it appeared after begin().
    dir.write("unrelated", "kept");
    journal.rollback();
  }
  EXPECT_EQ((std::set<std::string>{"NEWS.msg", "reply.zip", "unrelated"}),
            entries(dir));
  EXPECT_EQ("old", dir.read("NEWS.msg"));
}

TEST(DirectoryJournal, DestructionWithoutCommitRollsBack) {
  TempDir dir;
  {
    DirectoryJournal journal(dir.path());
    ASSERT_TRUE(journal.begin());
    changeLikeARun(dir);
  }
  // The directory was empty at begin(), so nothing was copied and all three new files have to go.
  EXPECT_TRUE(entries(dir).empty());
}

TEST(DirectoryJournal, CommitKeepsTheNewStateAndNoCopies) {
  TempDir dir;
  dir.write("NEWS.msg", "old");
  {
    DirectoryJournal journal(dir.path());
    ASSERT_TRUE(journal.begin());
    changeLikeARun(dir);
    journal.commit();
  }
  EXPECT_EQ((std::set<std::string>{"MAIL.MSG", "NEWS.msg", "replies"}),
            entries(dir));
  EXPECT_EQ("unpacked over the old one", dir.read("NEWS.msg"));
}

}  // namespace
