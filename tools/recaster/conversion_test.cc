/*
 * Runs both converters over files in a temporary directory and compares the bytes they write. The
 * fixture's run() takes the whole path from input file to committed output and hands back the
 * bytes when the status is Done. The full-disk test repeats the setup itself, because its size
 * limit must start between writing the input and converting it.
 */
#include "tools/recaster/conversion.h"

#include <errno.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/packet_frames.h"
#include "tests/support/temp_dir.h"

namespace {

class ConversionTest : public ::testing::Test {
 protected:
  // Converts input bytes with convert; *output gets the written bytes.
  template <typename Convert>
  ConversionResult run(const std::string& input, Convert convert,
                       std::string* output) {
    dir_.write("in.MSG", input);
    FileStream file;
    EXPECT_TRUE(
        file.open(dir_.file("in.MSG").c_str(), FileStream::kRead, true, false));
    PacketInput packetInput(&file);
    OutputFile out;
    EXPECT_TRUE(out.createTemporary(dir_.file("out.tmp")));
    ConversionResult result = convert(&packetInput, &out, "in.MSG");
    // complete() comes before commit(), which puts the file under its final name. With another
    // status nothing is committed and *output keeps the caller's value.
    if (result.status == ConversionResult::Status::Done) {
      EXPECT_TRUE(out.complete());
      EXPECT_TRUE(out.commit(dir_.file("out")));
      *output = dir_.read("out");
    }
    return result;
  }
  TempDir dir_;
};

const std::string kSep(kMailboxSeparator);

TEST_F(ConversionTest, MailboxQuotesFromAndKeepsBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::string mailbox;
  };
  // Fills exactly one piece, so what follows it, a line feed or text, starts the next.
  const std::string longLine(kMaxMailLineBytes, 'x');
  // The explicit lengths carry the NUL, and the expected one is a byte longer for the added ">".
  const Case cases[] = {
      {"empty message", {""}, kSep},
      {"From quoting",
       {"From: a\nSubject: s\n\nFrom here\n>From here\nfrom here\nFrom\n"},
       kSep + "From: a\nSubject: s\n\n>From here\n>From here\nfrom here\n"
              "From\n"},
      {"first line", {"From a@b Mon\n"}, kSep + ">From a@b Mon\n"},
      {"CR and NUL kept",
       {std::string("a\r\nb\0c\r\nFrom \r\n", 14)},
       kSep + std::string("a\r\nb\0c\r\n>From \r\n", 15)},
      {"no final line end runs into the next separator",
       {"last line", "next\n"},
       kSep + "last line" + kSep + "next\n"},
      // A line longer than the limit is read in pieces; a piece that
      // begins with "From " is quoted too.
      {"piece of a long line",
       {longLine + "From there\n"},
       kSep + longLine + ">From there\n"},
      {"line at the limit",
       {longLine + "\nFrom x\n"},
       kSep + longLine + "\n>From x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const ConversionResult r = run(framed(c.messages), convertToMailbox, &out);
    ASSERT_EQ(ConversionResult::Status::Done, r.status) << r.description;
    EXPECT_EQ(c.mailbox, out);
  }
}

TEST_F(ConversionTest, BatchPrefixesEachArticleWithItsLength) {
  const std::string big(100000, 'n');
  std::string out;
  // Lengths count bytes, CR included: 7 for "Path: x", 2 line feeds, 4 for "body" and 2 for CR LF
  // make 15. News is not quoted, and a text without a final line feed meets the next header
  // directly.
  const ConversionResult r =
      run(framed({"Path: x\n\nbody\r\n", "", "From here\n", big, "no end"}),
          convertToBatch, &out);
  ASSERT_EQ(ConversionResult::Status::Done, r.status);
  EXPECT_EQ(
      "#! rnews 15\nPath: x\n\nbody\r\n#! rnews 0\n#! rnews 10\n"
      "From here\n#! rnews 100000\n" +
          big + "#! rnews 6\nno end",
      out);
}

TEST_F(ConversionTest, EmptyFileGivesEmptyOutput) {
  // Not empty at first, so the last check proves that run() replaced it.
  std::string out = "x";
  EXPECT_EQ(ConversionResult::Status::Done,
            run("", convertToMailbox, &out).status);
  EXPECT_EQ("", out);
}

TEST_F(ConversionTest, DamagedFramesAreNamed) {
  struct Case {
    std::string input;
    bool isShortLength;
    const char* description;
  };
  // The four length bytes go high byte first. Three of them are a cut length; 0, 0, 0, 9 promises
  // nine bytes, of which "abc" gives three.
  const Case cases[] = {
      {framed({"a\n"}) + std::string("\0\0\0", 3), true,
       "in.MSG ends inside the length of message 2"},
      {framed({"a\n"}) + std::string("\0\0\0\x09", 4) + "abc", false,
       "in.MSG ends inside message 2 (3 of 9 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (auto convert : {convertToMailbox, convertToBatch}) {
      std::string out;
      const ConversionResult r = run(c.input, convert, &out);
      EXPECT_EQ(ConversionResult::Status::DamagedInput, r.status);
      EXPECT_EQ(c.isShortLength, r.isShortLength);
      EXPECT_EQ(c.description, r.description);
    }
  }
}

TEST_F(ConversionTest, FullDiskIsAWriteError) {
  const std::string input = framed({std::string(400000, 'm')});
  for (auto convert : {convertToMailbox, convertToBatch}) {
    // Written before the limit starts, since this file is itself larger than 100000 bytes.
    dir_.write("in.MSG", input);
    FileStream file;
    ASSERT_TRUE(
        file.open(dir_.file("in.MSG").c_str(), FileStream::kRead, true, false));
    PacketInput packetInput(&file);
    OutputFile out;
    ASSERT_TRUE(out.createTemporary(dir_.file("out.tmp")));
    FileSizeLimit limit(100000);
    // No complete() follows, so the converter itself has to report the failed write.
    const ConversionResult r = convert(&packetInput, &out, "in.MSG");
    EXPECT_EQ(ConversionResult::Status::WriteError, r.status);
    EXPECT_EQ(EFBIG, r.errorNumber);
  }
}

}  // namespace
