/*
 * Feeds framed messages through both conversions as real files in a temporary directory and
 * compares the written bytes and the result fields exactly. The shared path puts the input on
 * disk, reads it through a PacketInput and lets the conversion append to an OutputFile, which is
 * completed and committed only for a Done result. The write-error test builds the same chain by
 * hand, since its size limit may start only after the input is on disk.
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
    // The conversions only append; completing and then committing is the caller's part. After a
    // failure *output keeps its old value.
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
  // Lines around the old line-buffer size: nothing is cut in pieces now.
  const std::string longLine(5119, 'x');
  // Both long lines are followed by "From " once directly and once after a line feed. Only the
  // second is quoted, as appendMailText looks for it at line starts alone.
  const std::string longerLine(12000, 'y');
  // The CR and NUL literal has 15 bytes but only 14 are passed, so the text ends at its last CR.
  // The conversion adds a ">" and the missing line feed, which makes 16.
  const Case cases[] = {
      {"empty message", {""}, kSep},
      {"From quoting",
       {"From: a\nSubject: s\n\nFrom here\n>From here\nfrom here\nFrom\n"},
       kSep + "From: a\nSubject: s\n\n>From here\n>From here\nfrom here\n"
              "From\n"},
      {"first line", {"From a@b Mon\n"}, kSep + ">From a@b Mon\n"},
      {"CR and NUL kept",
       {std::string("a\r\nb\0c\r\nFrom \r\n", 14)},
       kSep + std::string("a\r\nb\0c\r\n>From \r\n", 16)},
      // A mailbox reader would join the next message to this line.
      {"no final line end is ended before the next separator",
       {"last line", "next\n"},
       kSep + "last line\n" + kSep + "next\n"},
      {"last message of the file ended too",
       {"a\nFrom b"},
       kSep + "a\n>From b\n"},
      {"From inside a long line stays",
       {longLine + "From there\n", longerLine + "From here on\n"},
       kSep + longLine + "From there\n" + kSep + longerLine + "From here on\n"},
      {"From after a long line",
       {longLine + "\nFrom x\n", longerLine + "\nFrom y\n"},
       kSep + longLine + "\n>From x\n" + kSep + longerLine + "\n>From y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const ConversionResult r = run(framed(c.messages), convertToMailbox, &out);
    ASSERT_EQ(ConversionResult::Status::Done, r.status) << r.description;
    EXPECT_EQ(c.mailbox, out);
    EXPECT_EQ(0, r.passedOverBytes);
  }
}

// The length counts text bytes, line ends included: the first article is 7 + 2 + 4 + 2 = 15.
// Nothing is quoted and no final line feed is added, because either would make the announced
// length wrong.
TEST_F(ConversionTest, BatchPrefixesEachArticleWithItsLength) {
  const std::string big(100000, 'n');
  std::string out;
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
  // Starts non-empty so that the check below proves an empty file was committed and read back.
  std::string out = "x";
  EXPECT_EQ(ConversionResult::Status::Done,
            run("", convertToMailbox, &out).status);
  EXPECT_EQ("", out);
}

TEST_F(ConversionTest, FileEndingInsideAMessageIsNamed) {
  for (auto convert : {convertToMailbox, convertToBatch}) {
    std::string out;
    const ConversionResult r = run(
        framed({"a\n"}) + std::string("\0\0\0\x09", 4) + "abc", convert, &out);
    EXPECT_EQ(ConversionResult::Status::DamagedInput, r.status);
    EXPECT_EQ("in.MSG ends inside message 2 (3 of 9 bytes)", r.description);
  }
}

// Fewer than 4 bytes cannot hold a length: the file ends before them.
TEST_F(ConversionTest, OneToThreeBytesAfterTheLastMessageArePassedOver) {
  struct Case {
    std::string input;
    long passedOver;
    std::string mailbox;
    std::string batch;
  };
  // The first input is a 6-byte frame (4 for the length, 2 of text) and 1 byte more. The last
  // holds no whole message, so its count runs from the start of the file.
  const Case cases[] = {
      {framed({"a\n"}) + std::string("\0", 1), 1, kSep + "a\n",
       "#! rnews 2\na\n"},
      {framed({"a\n", "b\n"}) + std::string("\0\0", 2), 2,
       kSep + "a\n" + kSep + "b\n", "#! rnews 2\na\n#! rnews 2\nb\n"},
      {std::string("\0\0\x02", 3), 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passedOver);
    std::string out;
    ConversionResult r = run(c.input, convertToMailbox, &out);
    ASSERT_EQ(ConversionResult::Status::Done, r.status) << r.description;
    EXPECT_EQ(c.mailbox, out);
    EXPECT_EQ(c.passedOver, r.passedOverBytes);
    r = run(c.input, convertToBatch, &out);
    ASSERT_EQ(ConversionResult::Status::Done, r.status) << r.description;
    EXPECT_EQ(c.batch, out);
    EXPECT_EQ(c.passedOver, r.passedOverBytes);
  }
}

TEST_F(ConversionTest, FullDiskIsAWriteError) {
  const std::string input = framed({std::string(400000, 'm')});
  for (auto convert : {convertToMailbox, convertToBatch}) {
    dir_.write("in.MSG", input);
    FileStream file;
    ASSERT_TRUE(
        file.open(dir_.file("in.MSG").c_str(), FileStream::kRead, true, false));
    PacketInput packetInput(&file);
    OutputFile out;
    ASSERT_TRUE(out.createTemporary(dir_.file("out.tmp")));
    // Set after the 400004 input bytes are written, and gone at the end of each pass so that the
    // next one can write them again.
    FileSizeLimit limit(100000);
    const ConversionResult r = convert(&packetInput, &out, "in.MSG");
    EXPECT_EQ(ConversionResult::Status::WriteError, r.status);
    EXPECT_EQ(EFBIG, r.errorNumber);
  }
}

}  // namespace
