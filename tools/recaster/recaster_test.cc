/*
 * Runs recastPacket on whole packets in a temporary directory and checks the exit code, the text
 * on standard error and the files left behind. Snapshots of all names and bytes, taken before and
 * after a run, show a changed message file as well as a forgotten temporary one. Failures are
 * brought about with damaged frames, missing files, a lowered descriptor limit or a file size
 * limit; fatal ones must leave the snapshot unchanged.
 */
#include "tools/recaster/recaster.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/program.h"
#include "gtest/gtest.h"
#include "packet/packet_reader.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/output_capture.h"
#include "tests/support/packet_frames.h"
#include "tests/support/temp_dir.h"
#include "tools/recaster/conversion.h"

namespace {

// Printed before AREAS is opened, so it also precedes the message of a run that fails at once.
const char kBanner[] =
    "recaster - v0.02 qz230197\n"
    "recaster: convert binary SOUP (b/B) to mailbox (m) and USENET (u) "
    "format\n";

class RecasterTest : public ::testing::Test {
 protected:
  // A full path is given, yet the expected messages begin with plain "recaster": the directory
  // part must be dropped.
  void SetUp() override { setProgramName("/usr/bin/recaster"); }

  int run(std::string* err) {
    OutputCapture capture(2);
    const int code = recastPacket(dir_.path());
    *err = capture.text();
    return code;
  }

  // run() with only spare descriptors left to open. (The address
  // sanitizer's runtime needs descriptors of its own: its build skips the
  // tests that use this.)
  int runWithDescriptors(int spare, std::string* err) {
    // Opened before the free descriptors are counted, so that the capture does not use up any of
    // the spare ones.
    OutputCapture capture(2);
    // The limit lies just above the spare-th free descriptor.
    std::vector<int> free;
    // dup() returns the lowest free number, so this finds the next free ones even if there are
    // gaps. With 0 to 4 open and spare 4 it yields 5 to 8. spare must be at least 1, or back()
    // below has no element.
    for (int i = 0; i < spare; ++i) free.push_back(::dup(0));
    const int highest = free.back();
    for (int fd : free) ::close(fd);
    rlimit saved{};
    EXPECT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit lowered = saved;
    // The limit is one more than the highest number allowed: 9 for a highest of 8. Only the soft
    // limit is lowered, so it can be raised again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    EXPECT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    const int code = recastPacket(dir_.path());
    EXPECT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    *err = capture.text();
    return code;
  }

  // Every file of the directory with its bytes.
  std::map<std::string, std::string> files() const {
    // Sorted by name, so that a comparison does not depend on the order in which the directory is
    // listed.
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      all[name] = e.is_directory() ? "<directory>" : dir_.read(name);
    }
    return all;
  }

  // A packet as kelpie leaves it: mail, two news groups, a summary area
  // and the status report.
  void writeKelpiePacket() {
    dir_.write("AREAS",
               "0000001\tEmail\tbn\n0000002\tcomp.lang.c\tBn\n"
               "0000003\talt.test\tBn\n0000004\tmisc.summary\tic\n"
               "STSMAIL\tEmail\tmn\n");
    dir_.write("0000001.MSG", framed({"From: a@b\n\nFrom here\n", ""}));
    dir_.write("0000002.MSG", framed({"Path: x\n\nc\n", "Path: y\n\nd\n"}));
    dir_.write("0000003.MSG", framed({"Path: z\n\ne\n"}));
    dir_.write("0000004.IDX", "1\tsubject\n");
    dir_.write("STSMAIL.MSG", "From POPmail Fri Dec 25 02:44:00 2026\n\nx\n");
  }

  TempDir dir_;
};

TEST_F(RecasterTest, ConvertsKelpiePacketAndSkipsTheRest) {
  writeKelpiePacket();
  std::string err;
  ASSERT_EQ(kRecasterOk, run(&err));
  // The prefix is padded to 8 columns and the encoding to 3, hence the two blanks before "0000001"
  // and before "bn". A skipped area is shown with ".MSG" even where, as for 0000004, no such file
  // exists.
  EXPECT_EQ(std::string(kBanner) +
                "recaster:  0000001.MSG  bn: 8-bit binary mail to UNIX "
                "mailbox\n"
                "recaster:  0000002.MSG  Bn: 8-bit binary news to USENET news\n"
                "recaster:  0000003.MSG  Bn: 8-bit binary news to USENET news\n"
                "recaster:  0000004.MSG  ic: skipped\n"
                "recaster:  STSMAIL.MSG  mn: skipped\n",
            err);
  // The whole directory is compared, so a leftover AREAS.TMP or ".tmp" file would fail the test.
  const std::map<std::string, std::string> want = {
      {"AREAS",
       "0000001\tEmail\tmn\n0000002\tcomp.lang.c\tun\n0000003\talt.test\tun\n"
       "0000004\tmisc.summary\tic\nSTSMAIL\tEmail\tmn\n"},
      {"0000001.MSG",
       "From Recaster Wed Oct 23 09:15 GMT 1996\nFrom: a@b\n\n>From here\n"
       "From Recaster Wed Oct 23 09:15 GMT 1996\n"},
      {"0000002.MSG", "#! rnews 11\nPath: x\n\nc\n#! rnews 11\nPath: y\n\nd\n"},
      {"0000003.MSG", "#! rnews 11\nPath: z\n\ne\n"},
      {"0000004.IDX", "1\tsubject\n"},
      {"STSMAIL.MSG", "From POPmail Fri Dec 25 02:44:00 2026\n\nx\n"},
  };
  EXPECT_EQ(want, files());
}

// A skipped area's line still passes through formatAreasLine: the first separators become tabs,
// while the two blanks before "extra" belong to the rest and stay. The message file is not opened,
// so its "From x" is not quoted.
TEST_F(RecasterTest, SecondRunConvertsNothingAndNormalisesSeparators) {
  dir_.write("AREAS", "0000001  Email \tmn  extra\n");
  dir_.write("0000001.MSG", "From x\n");
  std::string err;
  ASSERT_EQ(kRecasterOk, run(&err));
  EXPECT_EQ(std::string(kBanner) + "recaster:  0000001.MSG  mn: skipped\n",
            err);
  EXPECT_EQ("0000001\tEmail\tmn  extra\n", dir_.read("AREAS"));
  EXPECT_EQ("From x\n", dir_.read("0000001.MSG"));
}

// The resolved names are also the targets of the final renames, so the lower-case files are
// replaced and no upper-case twins appear. Only the first letter of "bc" changes.
TEST_F(RecasterTest, KeepsEncodingTailAndLooksUpNamesIgnoringCase) {
  dir_.write("areas", "1\tEmail\tbc\tmore\n");
  dir_.write("1.msg", framed({"x\n"}));
  std::string err;
  ASSERT_EQ(kRecasterOk, run(&err));
  const std::map<std::string, std::string> want = {
      {"areas", "1\tEmail\tmc\tmore\n"},
      {"1.msg", "From Recaster Wed Oct 23 09:15 GMT 1996\nx\n"},
  };
  EXPECT_EQ(want, files());
}

// None of these lines is fatal. The first two are copied as read; the third keeps "bn" because its
// file was not converted, and the run goes on to the fourth.
TEST_F(RecasterTest, IllLinesAndMissingFilesStayAsTheyWere) {
  dir_.write("AREAS",
             "x y\n../0000001\tEmail\tbn\n0000002\tEmail\tbn\n"
             "0000003\tnews\tBn\n");
  dir_.write("0000003.MSG", framed({"a\n"}));
  std::string err;
  ASSERT_EQ(kRecasterOk, run(&err));
  EXPECT_EQ(
      std::string(kBanner) +
          "recaster: ill line in areas: x y\n"
          "recaster: ill file name in areas: ../0000001\tEmail\tbn\n"
          "recaster:  0000002.MSG  bn: 8-bit binary mail to UNIX "
          "mailbox\n"
          "recaster: cannot open 0000002.MSG\n"
          "recaster:  0000003.MSG  Bn: 8-bit binary news to USENET news\n",
      err);
  EXPECT_EQ(
      "x y\n../0000001\tEmail\tbn\n0000002\tEmail\tbn\n0000003\tnews\tun\n",
      dir_.read("AREAS"));
  EXPECT_EQ("#! rnews 2\na\n", dir_.read("0000003.MSG"));
}

TEST_F(RecasterTest, LongLineIsReadInPieces) {
  // 199 bytes per read: the rest of a longer line is a line of its own.
  const std::string first = "1\tEmail\tmn" + std::string(189, ' ');
  ASSERT_EQ(199u, first.size());
  dir_.write("AREAS", first + "x y\n");
  std::string err;
  ASSERT_EQ(kRecasterOk, run(&err));
  // The first piece has no line feed and formatAreasLine adds one, so the single long line is
  // written back as two.
  EXPECT_EQ("1\tEmail\tmn" + std::string(189, ' ') + "\nx y\n",
            dir_.read("AREAS"));
  EXPECT_NE(std::string::npos, err.find("ill line in areas: x y\n"));
}

TEST_F(RecasterTest, FatalErrorsLeaveThePacketAsItWas) {
  struct Case {
    const char* name;
    std::string mail;
    std::string news;
    const char* message;
  };
  const std::string good = framed({"a\n", "b\n"});
  // Lengths are stored high byte first: 0 0 0 0x20 is 32 and 0 0 1 0 is 256. In the second case
  // the mail area is already converted and completed when the news fails, so its temporary file
  // must go too.
  const Case cases[] = {
      {"short mail text", good + std::string("\0\0\0\x20", 4) + "x", good,
       "gets(): 0000001.MSG ends inside message 3 (1 of 32 bytes)\n"},
      {"short news text", good, good + std::string("\0\0\1\0", 4),
       "fread(): 0000002.MSG ends inside message 3 (0 of 256 bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("AREAS", "0000001\tEmail\tbn\n0000002\tnews\tBn\n");
    dir_.write("0000001.MSG", c.mail);
    dir_.write("0000002.MSG", c.news);
    const auto before = files();
    std::string err;
    EXPECT_EQ(kRecasterFatal, run(&err));
    EXPECT_TRUE(err.ends_with(c.message)) << err;
    EXPECT_EQ(before, files());
  }
}

// Too few for a length, 1 to 3 bytes end the file: the conversion goes on,
// with a note that names the file as the directory spells it.
TEST_F(RecasterTest, BytesAfterTheLastMessageArePassedOver) {
  const std::string good = framed({"a\n", "b\n"});
  dir_.write("AREAS", "0000001\tEmail\tbn\n0000002\tnews\tBn\n");
  dir_.write("0000001.msg", good + std::string("\0\0\0", 3));
  dir_.write("0000002.MSG", good + std::string("\0", 1));
  std::string err;
  ASSERT_EQ(kRecasterOk, run(&err));
  // The progress line joins the prefix and ".MSG", while the note uses the name found on disk,
  // hence the two spellings of the first file.
  EXPECT_EQ(std::string(kBanner) +
                "recaster:  0000001.MSG  bn: 8-bit binary mail to UNIX "
                "mailbox\n"
                "recaster: 0000001.msg: 3 bytes after the last message passed "
                "over\n"
                "recaster:  0000002.MSG  Bn: 8-bit binary news to USENET news\n"
                "recaster: 0000002.MSG: 1 byte after the last message passed "
                "over\n",
            err);
  EXPECT_EQ(std::string(kMailboxSeparator) + "a\n" +
                std::string(kMailboxSeparator) + "b\n",
            dir_.read("0000001.msg"));
  EXPECT_EQ("#! rnews 2\na\n#! rnews 2\nb\n", dir_.read("0000002.MSG"));
  EXPECT_EQ("0000001\tEmail\tmn\n0000002\tnews\tun\n", dir_.read("AREAS"));
}

// AREAS.TMP is created only after AREAS has been opened, so the directory stays empty.
TEST_F(RecasterTest, MissingAreasIsFatal) {
  std::string err;
  EXPECT_EQ(kRecasterFatal, run(&err));
  EXPECT_EQ(std::string(kBanner) + "recaster: AREAS does not exist\n", err);
  EXPECT_TRUE(files().empty());
}

TEST_F(RecasterTest, WorkFileThatCannotBeCreated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime needs more descriptors";
#endif
  // Four descriptors left: the lock, AREAS, AREAS.TMP and one message file,
  // no temporary file of an area: every area stays as it was. Work files
  // never take a name planted beforehand.
  writeKelpiePacket();
  dir_.write("victim", "mine");
  std::filesystem::create_symlink("victim", dir_.file("AREAS.TMP"));
  std::filesystem::create_symlink("victim", dir_.file("0000002.MSG.tmp"));
  auto before = files();
  std::string err;
  ASSERT_EQ(kRecasterOk, runWithDescriptors(4, &err));
  EXPECT_NE(std::string::npos,
            err.find("news to USENET news\n"
                     "recaster: cannot create 0000002.MSG.tmp\n"))
      << err;
  // AREAS was in fact replaced, but with equal bytes: its fields were already separated by tabs
  // and no encoding letter changed.
  EXPECT_EQ(before, files());

  // Two left: the lock and AREAS, no AREAS.TMP.
  EXPECT_EQ(kRecasterFatal, runWithDescriptors(2, &err));
  EXPECT_EQ(std::string(kBanner) + "recaster: cannot create AREAS.TMP\n", err);
  EXPECT_EQ(before, files());
}

TEST_F(RecasterTest, FullDiskLeavesThePacketAsItWas) {
  writeKelpiePacket();
  // Larger than the limit below, so it must be written first. The two areas before it fit and are
  // already completed when this one fails, but nothing has been renamed yet.
  dir_.write("0000003.MSG", framed({std::string(300000, 'n')}));
  const auto before = files();
  std::string err;
  {
    FileSizeLimit limit(200000);
    EXPECT_EQ(kRecasterFatal, run(&err));
  }
  EXPECT_TRUE(
      err.ends_with("recaster: cannot write 0000003.MSG.tmp: File too "
                    "large\n"))
      << err;
  EXPECT_EQ(before, files());
}

}  // namespace
