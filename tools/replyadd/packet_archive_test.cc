/*
 * Drives the unpack and pack functions through a fake runner, so no real unzip or zip is started
 * and no test waits. FakeRuns builds an ArchiveRun whose callbacks write into its own fields, and
 * each test then reads those fields to see which commands, pauses and messages came out. Message
 * files and tool lookups do use real files, made in a temporary directory. Packing lists the
 * current directory, so its test first changes into that directory.
 */
#include "tools/replyadd/packet_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

// Changes into a directory for the test's lifetime.
class InDirectory {
 public:
  // The constructor uses EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit InDirectory(const std::string& path) {
    EXPECT_NE(nullptr, ::getcwd(old_, sizeof old_));
    EXPECT_EQ(0, ::chdir(path.c_str()));
  }
  ~InDirectory() { (void)!::chdir(old_); }

 private:
  char old_[4096];
};

// A runner that records its calls and fails the first `failures` of them.
struct FakeRuns {
  int failures = 0;
  std::vector<std::vector<std::string>> calls;
  std::vector<int> pauses;
  std::string printed;

  // The callbacks hold a pointer to this object, so it must outlive the returned run.
  ArchiveRun archive(bool verbose) {
    ArchiveRun run;
    run.tools = {"/bin/unzip-x", "/bin/zip-x"};
    run.operand = "/p/reply.zip";
    run.shownPath = "reply.zip";
    run.verbose = verbose;
    run.run = [this](const std::string& path,
                     const std::vector<std::string>& args) {
      std::vector<std::string> call = {path};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      ChildStatus status;
      status.started = true;
      // The call is already counted here: with failures = 1 the first call compares 1 <= 1 and
      // exits with 9, the second compares 2 <= 1 and exits with 0.
      status.exitCode = static_cast<int>(calls.size()) <= failures ? 9 : 0;
      return status;
    };
    run.sleep = [this](int s) { pauses.push_back(s); };
    run.print = [this](const std::string& t) { printed += t; };
    return run;
  }
};

const std::string kClear = "\r" + std::string(79, ' ') + "\r";

TEST(PacketArchive, UnzipIsRetriedFiveSecondsApartAndThenGivenUp) {
  FakeRuns fake;
  fake.failures = 100;
  EXPECT_FALSE(unpackArchive(fake.archive(true)));
  ASSERT_EQ(static_cast<std::size_t>(kUnzipAttempts), fake.calls.size());
  EXPECT_EQ((std::vector<std::string>{"/bin/unzip-x", "unzip", "-oq",
                                      "/p/reply.zip"}),
            fake.calls[0]);
  // Three attempts have two gaps of 4 + 1 seconds; no pause follows the last failure, and its
  // message is left standing instead of being blanked.
  EXPECT_EQ((std::vector<int>{4, 1, 4, 1}), fake.pauses);
  const std::string failed = "\runzip -oq reply.zip failed";
  EXPECT_EQ(failed + kClear + failed + kClear + failed, fake.printed);
}

TEST(PacketArchive, UnzipThatRecoversSucceedsQuietly) {
  FakeRuns fake;
  fake.failures = 1;
  EXPECT_TRUE(unpackArchive(fake.archive(false)));
  EXPECT_EQ(2u, fake.calls.size());
  EXPECT_EQ("", fake.printed);
}

TEST(PacketArchive, StopRequestEndsTheRetries) {
  FakeRuns fake;
  fake.failures = 100;
  ArchiveRun run = fake.archive(false);
  run.isStopRequested = [] { return true; };
  EXPECT_FALSE(unpackArchive(run));
  EXPECT_FALSE(packArchive(run, "replies"));
  // One unzip call and one zip call: the stop request is honoured after a failed attempt, so each
  // function still makes its first.
  EXPECT_EQ(2u, fake.calls.size());
}

TEST(PacketArchive, ZipGetsTheExpandedMessageFiles) {
  TempDir dir;
  for (const char* name : {"NEWS.msg", "MAIL.MSG", "-dash.msg", "x.Msg",
                           ".hidden.msg", "replies", "other.txt", "msg"})
    dir.write(name, "x");
  ::mkdir(dir.file("dir.msg").c_str(), 0700);
  // Declared after dir and so destroyed before it, which takes the process out of the directory
  // first.
  InDirectory in(dir.path());
  FakeRuns fake;
  fake.failures = 2;
  EXPECT_TRUE(packArchive(fake.archive(false), "replies"));
  ASSERT_EQ(3u, fake.calls.size());
  // Byte order puts "-" before capitals and capitals before "x". The hidden file, the directory
  // dir.msg and the bare "msg" are left out, and the replies file comes last.
  EXPECT_EQ((std::vector<std::string>{"/bin/zip-x", "zip", "-0mq",
                                      "/p/reply.zip", "./-dash.msg", "MAIL.MSG",
                                      "NEWS.msg", "x.Msg", "replies"}),
            fake.calls[0]);
  EXPECT_TRUE(fake.pauses.empty());  // zip is retried at once
  // The runner counts by calls.size(), so clearing it also restarts the count of failures.
  fake.calls.clear();
  fake.failures = 100;
  EXPECT_FALSE(packArchive(fake.archive(false), "REPLIES"));
  EXPECT_EQ(static_cast<std::size_t>(kZipAttempts), fake.calls.size());
  EXPECT_EQ("REPLIES", fake.calls[0].back());
}

TEST(PacketArchive, FindsBothToolsOrNamesTheMissingOne) {
  TempDir dir;
  std::string missing;
  dir.write("unzip", "");
  ::chmod(dir.file("unzip").c_str(), 0700);
  EXPECT_FALSE(findArchiveTools(dir.path().c_str(), &missing));
  EXPECT_EQ("zip", missing);
  // With both tools absent the name reported is unzip, the first one looked for.
  EXPECT_FALSE(findArchiveTools("/nonexistent", &missing));
  EXPECT_EQ("unzip", missing);
  dir.write("zip", "");
  ::chmod(dir.file("zip").c_str(), 0700);
  std::optional<ArchiveTools> tools =
      findArchiveTools(dir.path().c_str(), &missing);
  ASSERT_TRUE(tools);
  EXPECT_EQ(dir.file("unzip"), tools->unzip);
  EXPECT_EQ(dir.file("zip"), tools->zip);
}

}  // namespace
