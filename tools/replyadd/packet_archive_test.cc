/*
 * Tests the archive steps mostly against a fake runner, so that neither unzip nor zip has to be
 * installed. FakeRuns hands out an ArchiveRun whose callbacks write back into it, and each test
 * then compares the recorded calls, pauses and printed text with what it expects. Where the
 * unpacked files matter, the fake extraction creates them in a real temporary directory. The last
 * two tests leave the fake aside: one starts a real shell to see the mask, the other searches real
 * directories.
 */
#include "tools/replyadd/packet_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/temp_dir.h"

namespace {

// A runner that records its calls and fails the first `failures` of them.
// The listing it gives is `listing`; "unpacking" runs `unpack` (which may
// write into the work directory).
struct FakeRuns {
  // Counted over all calls alike, listings, extractions and zip runs.
  int failures = 0;
  std::string listing = "replies\nNEWS.msg\n";
  std::function<void(const std::string& directory)> unpack;
  // Each call is the executed path followed by its arguments, so the argv[0] word stands at index
  // 1.
  std::vector<std::vector<std::string>> calls;
  // Runs parallel to calls: the same index belongs to the same run.
  std::vector<std::string> directories;
  std::vector<int> pauses;
  std::string printed;

  // The default work directory is only a string to compare; tests that unpack successfully pass a
  // real one.
  ArchiveRun archive(bool verbose, const std::string& work = "/p/.work") {
    ArchiveRun run;
    run.tools = {"/bin/unzip-x", "/bin/zip-x"};
    run.operand = "/p/reply.zip";
    run.shownPath = "reply.zip";
    run.workDirectory = work;
    run.verbose = verbose;
    // The callbacks hold a pointer to this object, so it must outlive the ArchiveRun; work is
    // captured by copy because the parameter is a reference.
    run.run = [this, work](const std::string& path,
                           const std::vector<std::string>& args,
                           const std::string& directory, std::string* output) {
      std::vector<std::string> call = {path};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      directories.push_back(directory);
      ChildStatus status;
      status.started = true;
      // The current call is already in calls. With failures = 1 the first call has size 1 and
      // exits with 9, the second has size 2 and exits with 0.
      status.exitCode = static_cast<int>(calls.size()) <= failures ? 9 : 0;
      if (status.exitCode == 0 && output != nullptr) *output = listing;
      // args[0] is the program's name, so the option is args[1]; listings and zip runs do not
      // trigger unpack.
      if (status.exitCode == 0 && args[1] == "-oq" && unpack) unpack(work);
      return status;
    };
    run.sleep = [this](int s) { pauses.push_back(s); };
    run.print = [this](const std::string& t) { printed += t; };
    return run;
  }
};

// What "\r%79s\r" prints for an empty string.
const std::string kClear = "\r" + std::string(79, ' ') + "\r";

TEST(PacketArchive, UnzipIsRetriedFiveSecondsApartAndThenGivenUp) {
  FakeRuns fake;
  // More than any test's number of calls, so no run succeeds.
  fake.failures = 100;
  std::vector<std::string> members;
  std::string refusal;
  EXPECT_EQ(UnpackResult::Failed,
            unpackArchive(fake.archive(true), &members, &refusal));
  // The listing fails each time, so an attempt makes one call and never reaches the extraction.
  ASSERT_EQ(static_cast<std::size_t>(kUnzipAttempts), fake.calls.size());
  EXPECT_EQ((std::vector<std::string>{"/bin/unzip-x", "unzip", "-Z1",
                                      "/p/reply.zip"}),
            fake.calls[0]);
  // Two pairs for three attempts: nothing is waited for after the last one.
  EXPECT_EQ((std::vector<int>{4, 1, 4, 1}), fake.pauses);
  const std::string failed = "\runzip -oq reply.zip failed";
  // The last message is not wiped, so no kClear follows it.
  EXPECT_EQ(failed + kClear + failed + kClear + failed, fake.printed);
  EXPECT_TRUE(members.empty());
}

TEST(PacketArchive, UnpacksIntoTheWorkDirectoryAndNamesTheMembers) {
  TempDir dir;
  FakeRuns fake;
  fake.failures = 1;  // the first listing fails
  fake.unpack = [&](const std::string& work) {
    // dir.write is given a name relative to the temporary directory, so the prefix and its slash
    // are cut off: "<dir>/work" leaves "work".
    dir.write(work.substr(dir.path().size() + 1) + "/replies", "r");
    dir.write(work.substr(dir.path().size() + 1) + "/NEWS.msg", "n");
  };
  ::mkdir(dir.file("work").c_str(), 0700);
  std::vector<std::string> members;
  std::string refusal;
  EXPECT_EQ(
      UnpackResult::Unpacked,
      unpackArchive(fake.archive(false, dir.file("work")), &members, &refusal));
  EXPECT_EQ((std::vector<std::string>{"replies", "NEWS.msg"}), members);
  // The failed listing, then the second attempt's listing and its extraction.
  ASSERT_EQ(3u, fake.calls.size());
  EXPECT_EQ((std::vector<std::string>{"/bin/unzip-x", "unzip", "-oq",
                                      "/p/reply.zip", "-d", dir.file("work")}),
            fake.calls[2]);
  // One attempt did fail, but nothing is printed unless verbose is set.
  EXPECT_EQ("", fake.printed);
}

TEST(PacketArchive, RefusesMembersThatAreNoPlainFiles) {
  struct Case {
    const char* what;
    std::string listing;
    std::function<void(const std::string& work)> unpack;
    const char* refusal;
    // One call is the listing alone, two are the listing and the extraction.
    std::size_t calls;  // extraction is never tried for a bad name
  };
  // The first three cases fail on the listed name, the last two on what the extraction leaves
  // behind under an acceptable name. Of several bad names the first is reported, hence "sub/" and
  // not "sub/x.msg".
  const Case cases[] = {
      {"up", "replies\n../victim\n", nullptr,
       "member ../victim leaves the directory", 1},
      {"absolute", "/etc/x\n", nullptr, "member /etc/x leaves the directory",
       1},
      {"subdirectory", "sub/\nsub/x.msg\n", nullptr,
       "member sub/ leaves the directory", 1},
      {"link", "MAIL.msg\n",
       [](const std::string& work) {
         (void)!::symlink("../victim", (work + "/MAIL.msg").c_str());
       },
       "member MAIL.msg is not a regular file", 2},
      {"fifo", "MAIL.msg\n",
       [](const std::string& work) {
         (void)::mkfifo((work + "/MAIL.msg").c_str(), 0600);
       },
       "member MAIL.msg is not a regular file", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that no link or fifo is left over from the one before.
    TempDir dir;
    ::mkdir(dir.file("work").c_str(), 0700);
    FakeRuns fake;
    fake.listing = c.listing;
    fake.unpack = c.unpack;
    std::vector<std::string> members;
    std::string refusal;
    EXPECT_EQ(UnpackResult::Refused,
              unpackArchive(fake.archive(false, dir.file("work")), &members,
                            &refusal));
    EXPECT_EQ(c.refusal, refusal);
    EXPECT_EQ(c.calls, fake.calls.size());
    EXPECT_TRUE(fake.pauses.empty());  // a refusal is not retried
  }
}

TEST(PacketArchive, StopRequestEndsTheRetries) {
  FakeRuns fake;
  fake.failures = 100;
  ArchiveRun run = fake.archive(false);
  run.isStopRequested = [] { return true; };
  std::vector<std::string> members;
  std::string refusal;
  EXPECT_EQ(UnpackResult::Failed, unpackArchive(run, &members, &refusal));
  EXPECT_FALSE(packArchive(run, {"replies"}));
  // One listing and one zip run: each function makes its first attempt before it asks about the
  // stop.
  EXPECT_EQ(2u, fake.calls.size());
}

TEST(PacketArchive, ZipPacksTheGivenMembersOnceFromTheWorkDirectory) {
  FakeRuns fake;
  // The third run succeeds, which is the last one kZipAttempts allows.
  fake.failures = 2;
  EXPECT_TRUE(packArchive(fake.archive(false),
                          {"replies", "-dash.msg", "NEWS.msg", "NEWS.msg"}));
  ASSERT_EQ(3u, fake.calls.size());
  EXPECT_EQ(
      (std::vector<std::string>{"/bin/zip-x", "zip", "-0mq", "/p/reply.zip",
                                "replies", "./-dash.msg", "NEWS.msg"}),
      fake.calls[0]);
  EXPECT_EQ("/p/.work", fake.directories[0]);
  EXPECT_TRUE(fake.pauses.empty());  // zip is retried at once
  // The fake counts failures by the size of calls, so clearing it also restarts that count.
  fake.calls.clear();
  fake.failures = 100;
  EXPECT_FALSE(packArchive(fake.archive(false), {"REPLIES"}));
  EXPECT_EQ(static_cast<std::size_t>(kZipAttempts), fake.calls.size());
}

TEST(PacketArchive, ProgramsRunWithThePrivateMask) {
  TempDir dir;
  // A wider mask in the parent, so that 0077 in the output can only come from the child's setup.
  const mode_t old = ::umask(022);
  std::string output;
  const ChildStatus status = runArchiveProgram(
      "/bin/sh", {"sh", "-c", "umask; : > made"}, dir.path(), &output);
  ::umask(old);
  ASSERT_TRUE(status.succeeded());
  EXPECT_EQ("0077\n", output);
  struct stat info;
  // The shell created "made" by a relative name, so finding it here also shows that the child
  // started in the given directory.
  ASSERT_EQ(0, ::stat(dir.file("made").c_str(), &info));
  // The shell asks for 0666, and the mask 077 leaves 0600.
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST(PacketArchive, FindsBothToolsOrNamesTheMissingOne) {
  TempDir dir;
  std::string missing;
  // An empty file is enough once it is executable, since the lookup does not run it.
  dir.write("unzip", "");
  ::chmod(dir.file("unzip").c_str(), 0700);
  EXPECT_FALSE(findArchiveTools(dir.path().c_str(), &missing));
  EXPECT_EQ("zip", missing);
  // Both are missing here, and the first one looked for is named.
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
