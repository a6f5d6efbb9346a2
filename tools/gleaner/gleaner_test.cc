/*
 * Runs whole gleaner passes over small packets in a temporary directory and compares the return
 * code, both output streams and the resulting files with exact expected text. The fixture writes a
 * packet, sends options through the real command line reader into gleanPacket, and hands back what
 * was printed. Tests of failed or matchless runs take a snapshot of the directory before and
 * after, since such runs must leave no trace.
 */
#include "tools/gleaner/gleaner.h"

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

namespace {

// The words are placed to tell the scopes apart: in kLinux "b@x" stands only in the From line,
// "kernel" only in the Subject and "release" only in the body.
const std::string kPlain = "From: a@x\nSubject: weather\n\nrain today\n";
const std::string kLinux = "From: b@x\nSubject: Linux kernel\n\nnew release\n";
const std::string kOther = "From: c@x\nSubject: cooking\n\nsoup\n";

class GleanerTest : public ::testing::Test {
 protected:
  // The expected messages begin with "gleaner:", so they also depend on the directory part being
  // dropped from this path.
  void SetUp() override { setProgramName("/usr/bin/gleaner"); }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };

  // Options go in front of the three arguments because the first word that is no option ends them.
  Run run(std::vector<std::string> options, const std::string& regexp,
          const std::string& area = "found",
          const std::string& prefix = "GLEAN") {
    GleanerCommandLine commandLine;
    std::vector<std::string> args = {"gleaner"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {regexp, area, prefix});
    commandLine = readGleanerCommandLine(args);
    EXPECT_FALSE(commandLine.showUsage);
    // Capturing starts after the command line is read, so both texts hold just what gleanPacket
    // printed.
    OutputCapture out(1);
    OutputCapture err(2);
    Run r;
    r.code = gleanPacket(dir_.path(), commandLine.options);
    r.out = out.text();
    r.err = err.text();
    return r;
  }

  // Maps file names to contents, so that comparing two snapshots shows changed bytes as well as
  // files added, removed or left behind, whatever order the directory lists them in.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      all[name] = dir_.read(name);
    }
    return all;
  }

  // One binary news area of three articles, the second about Linux.
  void writePacket() {
    // The first area also mentions linux, but its encoding begins with a small 'b', which marks no
    // news area. Were it scanned, the match counts below would be one higher.
    dir_.write("AREAS", "0000001\tEmail\tbn\n0000002\tcomp.os\tBn\n");
    dir_.write("0000001.MSG", framed({"Subject: linux mail\n\n"}));
    dir_.write("0000002.MSG", framed({kPlain, kLinux, kOther}));
  }

  TempDir dir_;
};

TEST_F(GleanerTest, CopiesMatchingArticleAndListsTheNewArea) {
  writePacket();
  // The expression is lower-cased before compiling and shown that way in the summary; the copied
  // article keeps its own capitals.
  const Run r = run({}, "LINUX");
  EXPECT_EQ(kGleanerOk, r.code);
  EXPECT_EQ(
      "gleaner: comp.os in 0000002.msg binary news format\n"
      "gleaner: 1 matches\n"
      "gleaner: GLEAN.msg created\n"
      "gleaner: 1 match of \"linux\" found in header/body&subject\n"
      "gleaner: setup filter for \"X-gleaner: found\"\n",
      r.out);
  EXPECT_EQ("", r.err);
  // The frame length counts the added line too: 17 bytes for "X-gleaner: found" with its line feed
  // plus 45 for kLinux make 62.
  EXPECT_EQ(framed({"X-gleaner: found\n" + kLinux}), dir_.read("GLEAN.msg"));
  EXPECT_EQ("0000001\tEmail\tbn\n0000002\tcomp.os\tBn\nGLEAN\tfound\tbn\n",
            dir_.read("AREAS"));

  // Again: the output area is skipped, the article appended once more, and
  // AREAS gains no second line.
  const Run again = run({}, "LINUX");
  EXPECT_EQ(kGleanerOk, again.code);
  // GLEAN's own line now comes last in AREAS. Meeting it sets isOutputListed_, so the "created"
  // line and the new AREAS entry are both left out while the copy is still kept.
  EXPECT_EQ(
      "gleaner: comp.os in 0000002.msg binary news format\n"
      "gleaner: 1 matches\n"
      "gleaner: GLEAN.msg skipped\n"
      "gleaner: 1 match of \"linux\" found in header/body&subject\n"
      "gleaner: setup filter for \"X-gleaner: found\"\n",
      again.out);
  EXPECT_EQ(
      framed({"X-gleaner: found\n" + kLinux, "X-gleaner: found\n" + kLinux}),
      dir_.read("GLEAN.msg"));
  EXPECT_EQ("0000001\tEmail\tbn\n0000002\tcomp.os\tBn\nGLEAN\tfound\tbn\n",
            dir_.read("AREAS"));
}

TEST_F(GleanerTest, ScopeOptionsAndSummaryText) {
  struct Case {
    std::vector<std::string> options;
    const char* regexp;
    const char* summary;
  };
  // With -h the body word "release" is missed. With -b the From line is missed but the Subject is
  // still tested, so "b@x" finds nothing and "kernel" finds one. "soup|rain" matches the bodies of
  // kOther and kPlain, hence two.
  const Case cases[] = {
      {{"-h"},
       "release",
       "gleaner: 0 matches of \"release\" found in header\n"},
      {{"-b"}, "b@x", "gleaner: 0 matches of \"b@x\" found in body&subject\n"},
      {{"-b"},
       "kernel",
       "gleaner: 1 match of \"kernel\" found in body&subject\n"},
      {{},
       "soup|rain",
       "gleaner: 2 matches of \"soup|rain\" found in "
       "header/body&subject\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regexp);
    writePacket();
    // writePacket resets AREAS but not the output file, so an earlier case's copies would
    // otherwise stay. Removing a file that does not exist is no error here.
    std::filesystem::remove(dir_.file("GLEAN.msg"));
    const Run r = run(c.options, c.regexp);
    EXPECT_EQ(kGleanerOk, r.code);
    EXPECT_NE(std::string::npos, r.out.find(c.summary)) << r.out;
  }
}

TEST_F(GleanerTest, NoMatchChangesNothing) {
  writePacket();
  // The output file is opened at the first match, so without one it is neither created nor listed.
  const auto before = files();
  const Run r = run({}, "nowhere");
  EXPECT_EQ(kGleanerOk, r.code);
  EXPECT_EQ(
      "gleaner: comp.os in 0000002.msg binary news format\n"
      "gleaner: 0 matches of \"nowhere\" found in header/body&subject\n"
      "gleaner: setup filter for \"X-gleaner: found\"\n",
      r.out);
  EXPECT_EQ(before, files());
}

TEST_F(GleanerTest, QuietWithoutNewsPrintsNothing) {
  dir_.write("AREAS", "0000001\tEmail\tbn\n");
  dir_.write("0000001.MSG", framed({"Subject: x\n\n"}));
  // The mail would match "x", but no news article is read, and -q drops the summary in that case.
  Run r = run({"-q"}, "x");
  EXPECT_EQ(kGleanerOk, r.code);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  // With news scanned, -q still gives the summary line.
  writePacket();
  r = run({"-q"}, "linux");
  EXPECT_EQ("gleaner: 1 match of \"linux\" found in header/body&subject\n",
            r.out);
}

TEST_F(GleanerTest, ReadsBatchAreasAndLooksUpNamesIgnoringCase) {
  dir_.write("areas", "3\tcomp.os\tun\n");
  dir_.write("3.MSG", "#! rnews " + std::to_string(kLinux.size()) + "\n" +
                          kLinux + "#! rnews " + std::to_string(kOther.size()) +
                          "\n" + kOther);
  // The output name GLEAN.msg resolves to this file, so the article is appended after "old". The
  // AREAS line still gets the prefix as typed.
  dir_.write("glean.MSG", "old");
  const Run r = run({}, "kernel");
  EXPECT_EQ(kGleanerOk, r.code);
  EXPECT_NE(std::string::npos,
            r.out.find("gleaner: comp.os in 3.msg USENET news format\n"));
  EXPECT_EQ("old" + framed({"X-gleaner: found\n" + kLinux}),
            dir_.read("glean.MSG"));
  EXPECT_FALSE(dir_.exists("GLEAN.msg"));
  EXPECT_EQ("3\tcomp.os\tun\nGLEAN\tfound\tbn\n", dir_.read("areas"));
}

TEST_F(GleanerTest, BadLinesAndFilesArePassedOverWithAMessage) {
  dir_.write("AREAS",
             "0000009\n../0000002\tx\tBn\n0000004\tgone\tBn\n"
             "0000002\tcomp.os\tBn");  // the last line has no line feed
  dir_.write("0000002.MSG", framed({kLinux}));
  // An expression that does not compile leaves a null pattern, which matches nothing; the run goes
  // on and still returns kGleanerOk.
  const Run r = run({}, "linux(");
  EXPECT_EQ(kGleanerOk, r.code);
  // In order: the expression, reported before AREAS is read; a line with one field; a prefix that
  // leads out of the packet directory; an area whose file does not exist. None of them stops the
  // run.
  EXPECT_EQ(
      "gleaner: ill regexp \"linux(\": unmatched ()\n"
      "gleaner: ill line in areas: 0000009\n"
      "gleaner: ill file name in areas: ../0000002\tx\tBn\n"
      "gleaner: cannot open 0000004.msg\n",
      r.err);
  EXPECT_FALSE(dir_.exists("GLEAN.msg"));

  const Run found = run({}, "linux");
  EXPECT_EQ(kGleanerOk, found.code);
  // A line feed is written before the new entry; without it the last line would become "BnGLEAN"
  // and both areas would be lost.
  EXPECT_EQ(
      "0000009\n../0000002\tx\tBn\n0000004\tgone\tBn\n0000002\tcomp.os\tBn\n"
      "GLEAN\tfound\tbn\n",
      dir_.read("AREAS"));
}

TEST_F(GleanerTest, DamagedAreaFailsAndLeavesEveryFileAsItWas) {
  struct Case {
    std::string news;
    const char* message;
  };
  // The length bytes 0, 0, 1, 0 give 256, high byte first, and a single byte follows. The size 4
  // is passed because the literal would otherwise end at its first NUL.
  const Case cases[] = {
      // The file is named as the directory spells it.
      {framed({kLinux}) + std::string("\0\0\1\0", 4) + "x",
       "gleaner: 0000002.MSG ends inside message 2 (1 of 256 bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    writePacket();
    // The article before the damage matches and is copied first, so this file has to be cut back
    // to "kept".
    dir_.write("GLEAN.msg", "kept");
    dir_.write("0000002.MSG", c.news);
    const auto before = files();
    const Run r = run({}, "linux");
    EXPECT_EQ(kGleanerFailed, r.code);
    EXPECT_EQ(c.message, r.err);
    EXPECT_EQ(before, files());
  }
}

// Fewer than 4 bytes cannot hold a length: the file ends before them.
TEST_F(GleanerTest, BytesAfterTheLastArticleArePassedOver) {
  writePacket();
  // Two stray bytes end the area normally, unlike a complete length with too little text after it,
  // which fails the run.
  dir_.write("0000002.MSG", framed({kLinux}) + std::string("\0\0", 2));
  const Run r = run({"-q"}, "linux");
  EXPECT_EQ(kGleanerOk, r.code);
  // The notice goes to standard error even with -q, which silences only progress lines.
  EXPECT_EQ(
      "gleaner: 0000002.MSG: 2 bytes after the last message passed over\n",
      r.err);
  EXPECT_EQ(framed({"X-gleaner: found\n" + kLinux}), dir_.read("GLEAN.msg"));
}

TEST_F(GleanerTest, MissingAreasFails) {
  const Run r = run({}, "x");
  EXPECT_EQ(kGleanerFailed, r.code);
  // This message goes to standard output, unlike the other failures tested here.
  EXPECT_EQ("gleaner: ./areas not found\n", r.out);
  EXPECT_TRUE(files().empty());
}

TEST_F(GleanerTest, FullDiskLeavesEveryFileAsItWas) {
  // A copy too big for the buffer fails while copying, smaller ones when
  // the buffer is written at the end.
  for (std::size_t size : {300000, 150000}) {
    SCOPED_TRACE(size);
    writePacket();
    // The Subject makes it match; the body is one long line without a line feed, tested in pieces.
    const std::string big = "Subject: linux\n\n" + std::string(size, 'b');
    dir_.write("0000002.MSG", framed({kLinux, big}));
    const auto before = files();
    Run r;
    {
      // The limit must end with the inner block, or the next round could not write its own
      // 150000-byte article.
      FileSizeLimit limit(100000);
      r = run({}, "linux");
    }
    EXPECT_EQ(kGleanerFailed, r.code);
    EXPECT_EQ("fwrite: File too large\n", r.err);
    EXPECT_EQ(before, files());
  }
}

}  // namespace
