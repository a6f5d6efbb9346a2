/*
 * Exercises WorkDirectory on a real file system: one test fills a directory and lets its scope
 * end, the other makes creation fail.
 */
#include "tools/replyadd/work_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace {

TEST(WorkDirectory, IsPrivateAndGoesWithEverythingInIt) {
  TempDir dir;
  dir.write("victim", "mine");
  std::string path;
  {
    WorkDirectory work;
    ASSERT_TRUE(work.create(dir.path()));
    path = work.path();
    // Searching backwards from position 0 can match only at the start, making this a prefix check.
    EXPECT_EQ(0u, path.rfind(dir.path() + "/.replyadd-", 0)) << path;
    struct stat info;
    ASSERT_EQ(0, ::lstat(path.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    // What an archive may leave: files, a directory, links.
    std::filesystem::create_directory(work.file("sub"));
    dir.write(path.substr(dir.path().size() + 1) + "/sub/x.msg", "x");
    dir.write(path.substr(dir.path().size() + 1) + "/replies", "r");
    std::filesystem::create_symlink("../victim", work.file("MAIL.msg"));
    // This link leads back to the parent, so a removal that followed it would delete victim too.
    std::filesystem::create_directory_symlink(dir.path(), work.file("up"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ("mine", dir.read("victim"));
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()),
                             std::filesystem::directory_iterator()));
}

TEST(WorkDirectory, ReportsADirectoryItCannotMake) {
  TempDir dir;
  WorkDirectory work;
  EXPECT_FALSE(work.create(dir.file("missing")));
  EXPECT_EQ(ENOENT, errno);
  // The path is stored only after mkdtemp succeeds, so here the destructor returns without
  // removing anything.
  EXPECT_EQ("", work.path());
}

}  // namespace
