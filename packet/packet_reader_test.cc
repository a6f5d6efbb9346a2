/*
 * These tests write small files into a temporary directory and read them back through the line,
 * buffer and frame layers. The expected values pin down where pieces split, that no byte is lost
 * or counted twice where buffered and direct reads meet, and which status and wording each kind of
 * damaged file end gives. The frame tests share a fixture that reads a file until the status is no
 * longer Message.
 */
#include "packet/packet_reader.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/packet_frames.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LinePiece, ReadsThroughLineFeedOrLimitKeepingEveryByte) {
  TempDir dir;
  // The explicit size of 6 keeps the NUL and what follows it; a plain literal would end there.
  const std::string data = std::string("ab\0c\r\n", 6) + "0123456789\nlast";
  dir.write("f", data);
  FileStream file;
  ASSERT_TRUE(file.open(dir.file("f").c_str(), FileStream::kRead, true, false));
  std::vector<std::string> pieces;
  std::string piece;
  while (readLinePiece(&file, 4, &piece)) pieces.push_back(piece);
  // The first piece stops at the limit of 4, just before CR LF. The ten digits split as 4, 4 and 2
  // plus their LF, and the last piece ends with the data.
  const std::vector<std::string> want = {
      std::string("ab\0c", 4), "\r\n", "0123", "4567", "89\n", "last"};
  EXPECT_EQ(want, pieces);
  EXPECT_TRUE(piece.empty());
}

TEST(PacketInputTest, MixesPiecesAndRunsAcrossItsBuffer) {
  TempDir dir;
  // Runs that end inside, at and beyond the 64 KiB buffer, with pieces
  // between them.
  const std::string big(200000, 'b');
  const std::string data =
      "#! rnews 3\nabc" + std::string(65533, 'm') + "\nline\n" + big + "tail";
  dir.write("f", data);
  FileStream file;
  ASSERT_TRUE(file.open(dir.file("f").c_str(), FileStream::kRead, true, false));
  PacketInput input(&file);
  std::string piece, run;
  ASSERT_TRUE(input.readPiece(99, &piece));
  EXPECT_EQ("#! rnews 3\n", piece);
  EXPECT_EQ(3, input.readBytes(3, &run));
  EXPECT_EQ("abc", run);
  // The first 14 bytes are taken, so a full 65536-byte buffer has 65522 left; the other 12 bytes
  // of this run need a refill.
  EXPECT_EQ(65534, input.readBytes(65534, &run));
  EXPECT_EQ(std::string(65533, 'm') + "\n", run);
  ASSERT_TRUE(input.readPiece(99, &piece));
  EXPECT_EQ("line\n", piece);
  EXPECT_EQ(static_cast<long>(big.size() + 4), input.remaining());
  // The second buffer has given 12 + 5 bytes and holds 65519 more. The 134481 still needed exceed
  // a whole buffer, so they are read straight into run.
  EXPECT_EQ(static_cast<long>(big.size()), input.readBytes(big.size(), &run));
  EXPECT_EQ(big, run);
  // Asking for more than is left gives a short count, not an error; the next call gives 0.
  EXPECT_EQ(4, input.readBytes(10, &run));
  EXPECT_EQ("tail", run);
  EXPECT_EQ(0, input.readBytes(10, &run));
  EXPECT_FALSE(input.readPiece(99, &piece));
  // Buffered and direct reads must both have been counted, each byte once.
  EXPECT_EQ(static_cast<long>(data.size()), input.consumed());
}

TEST(LinePiece, LengthInMemoryMatchesTheReader) {
  struct Case {
    const char* text;
    std::size_t max;
    std::size_t length;
  };
  // The same text with limits of 3 and 4 shows the LF just outside and just inside the limit.
  const Case cases[] = {
      {"abc\ndef", 10, 4}, {"abc\ndef", 3, 3}, {"abc\ndef", 4, 4},
      {"abcdef", 10, 6},   {"\n", 5, 1},       {"", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.length, linePieceLength(c.text, c.max));
  }
}

class FrameReaderTest : public ::testing::Test {
 protected:
  // Reads the file made of bytes to its end; returns the texts and the
  // final status.
  FrameStatus readAll(const std::string& bytes, std::vector<std::string>* texts,
                      std::string* description = nullptr) {
    dir_.write("0000001.MSG", bytes);
    FileStream file;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns a status.
    EXPECT_TRUE(file.open(dir_.file("0000001.MSG").c_str(), FileStream::kRead,
                          true, false));
    PacketInput input(&file);
    FrameReader reader(&input);
    std::string text;
    FrameStatus status;
    while ((status = reader.next(&text)) == FrameStatus::Message)
      texts->push_back(text);
    EXPECT_EQ(static_cast<int>(texts->size()), reader.count());
    // The last next() did not return Message, so it must have cleared the text of the message
    // before.
    EXPECT_TRUE(text.empty());
    if (description != nullptr)
      *description = reader.describe(status, "0000001.MSG");
    return status;
  }
  TempDir dir_;
};

TEST_F(FrameReaderTest, ReadsMessagesOfAnySizeToTheEnd) {
  // The empty text must come back as a message, not as the end; the 70000 bytes outgrow the 64 KiB
  // buffer.
  const std::vector<std::string> want = {"one\n", "", std::string(70000, 'x'),
                                         std::string("\0\r\n", 3)};
  std::vector<std::string> got;
  EXPECT_EQ(FrameStatus::End, readAll(framed(want), &got));
  EXPECT_EQ(want, got);
}

TEST_F(FrameReaderTest, NamesDamageAtTheEnd) {
  struct Case {
    std::string tail;
    FrameStatus status;
    const char* description;
  };
  // Each tail follows one whole message, so the damage is in message 2. "abc" is a literal of its
  // own because in "\x10abc" the hex escape would take in the letters too.
  const Case cases[] = {
      {std::string("\0\0", 2), FrameStatus::ShortLength,
       "0000001.MSG ends inside the length of message 2"},
      {std::string("\0\0\0\x10", 4) + "abc", FrameStatus::ShortText,
       "0000001.MSG ends inside message 2 (3 of 16 bytes)"},
      // A length far beyond the file is judged without reading it.
      {"\xff\xff\xff\xff", FrameStatus::ShortText,
       "0000001.MSG ends inside message 2 (0 of 4294967295 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string> got;
    std::string description;
    EXPECT_EQ(c.status,
              readAll(framed({"first\n"}) + c.tail, &got, &description));
    // Damage at the end must not cost the whole message before it.
    EXPECT_EQ(std::vector<std::string>{"first\n"}, got);
    EXPECT_EQ(c.description, description);
  }
}

TEST_F(FrameReaderTest, ReadErrorKeepsSystemText) {
  FileStream file;  // never opened: every read fails with EBADF
  PacketInput input(&file);
  FrameReader reader(&input);
  std::string text;
  // The 4 length bytes are fewer than a buffer, so the failure comes through refill() and its
  // errno is kept for describe().
  EXPECT_EQ(FrameStatus::ReadError, reader.next(&text));
  EXPECT_EQ("x.MSG: Bad file descriptor",
            reader.describe(FrameStatus::ReadError, "x.MSG"));
  // The second call returns the remembered status without reading again.
  EXPECT_EQ(FrameStatus::ReadError, reader.next(&text));
}

}  // namespace
