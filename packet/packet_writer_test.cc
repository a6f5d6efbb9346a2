/*
 * Checks PacketWriter from the outside: tests run it in a temporary directory and compare the
 * bytes of AREAS and of the message files with what the messages should have left there. A writer
 * often lives in an inner block, because its destructor calls finish() and the files are read back
 * after that. Expected binary contents come from frameOf, and splitFrames takes such a file apart
 * again where the order of messages is not known. The death tests run their statement in a child
 * process, since the writer ends the process on a fatal file error, and match the exit code and
 * the text on standard error.
 */
#include "packet/packet_writer.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace {

// The length field of a binary area, as bytes.
std::string frameOf(std::string_view text) {
  // The result is the four length bytes, highest first, followed by the text itself. The length
  // counts the text without its own four bytes: "abc\n" gives 00 00 00 04 and then those four
  // characters, 8 bytes in all.
  std::string frame;
  const std::size_t n = text.size();
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>(n & 0xff));
  frame.append(text);
  return frame;
}

// Splits a binary message file into its messages; false if a frame runs
// past the end of the file.
bool splitFrames(const std::string& bytes, std::vector<std::string>* out) {
  out->clear();
  std::size_t at = 0;
  while (at < bytes.size()) {
    // One to three bytes left over cannot hold a length field, so the file ends inside one.
    if (bytes.size() - at < 4) return false;
    std::size_t n = 0;
    // The cast to unsigned char matters: a plain char of 0x80 or more may be negative, and its
    // sign bits would overwrite the higher bytes of n. The bytes 00 00 01 02 give 258.
    for (int i = 0; i < 4; ++i)
      n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += 4;
    // Comparing n with the bytes left, not at + n with the size, keeps a huge broken length from
    // wrapping round. On failure out holds the whole frames found before the broken one.
    if (bytes.size() - at < n) return false;
    out->push_back(bytes.substr(at, n));
    // An empty message has n = 0 and still moves on past its length field, so the loop ends.
    at += n;
  }
  return true;
}

// The names in the directory, sorted.
std::vector<std::string> listDir(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives the names in no fixed order. After sorting by byte value digits stand
  // before capitals, so "0000001.MSG" comes before "AREAS" in the expected lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes one whole message and expects success. The checks are EXPECT and not ASSERT, so a short
// write does not return early: endMessage must run, or the packet lock would stay taken.
void writeMessage(PacketWriter& writer, std::string_view area,
                  std::string_view encoding, std::string_view text) {
  writer.beginMessage(area, encoding);
  EXPECT_EQ(static_cast<ssize_t>(text.size()), writer.write(text));
  EXPECT_TRUE(writer.endMessage());
}

// GoogleTest builds a new fixture for each test, so each one starts with its own dir_ and the
// numbering starts at 1.
class PacketWriterTest : public ::testing::Test {
 protected:
  std::string areasPath() const { return dir_.file("AREAS"); }
  TempDir dir_;
};

using PacketWriterDeathTest = PacketWriterTest;

// --- Framing and AREAS lines ---

TEST_F(PacketWriterTest, RunWithoutMessagesLeavesNoFiles) {
  dir_.write("AREAS", "");  // an empty AREAS of an earlier run goes too
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    // The constructor has already emptied or created AREAS, so the file is there while the writer
    // lives, even without a message.
    EXPECT_TRUE(dir_.exists("AREAS"));
    EXPECT_FALSE(writer.isKeptPacket());
    // Removes AREAS, since nothing was written to it and it was not kept. The destructor calls
    // finish() again, which does nothing.
    writer.finish();
  }
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_));
}

TEST_F(PacketWriterTest, FramesMailMessagesByLength) {
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    writeMessage(writer, "Email", "bn", "0123456789");
    // An empty message is still a message: it leaves a length field of four zero bytes.
    writeMessage(writer, "Email", "bn", "");
  }
  // The length 18 (4 + 10 + 4) is given because the text holds zero bytes, at which a plain C
  // string would end. The literal is split after \x0a because a hex escape takes in all hex digits
  // that follow, here the digits of the message.
  EXPECT_EQ(std::string("\0\0\0\x0a"
                        "0123456789"
                        "\0\0\0\0",
                        18),
            dir_.read("0000001.MSG"));
  EXPECT_EQ("0000001\tEmail\tbn\n", dir_.read("AREAS"));
  EXPECT_EQ((std::vector<std::string>{"0000001.MSG", "AREAS"}), listDir(dir_));
}

TEST_F(PacketWriterTest, LengthCountsBytesOfSeveralWritesAndPrintf) {
  std::string big(70000, 'x');  // needs all four length bytes' lower three
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    writer.beginMessage("alt.test", "Bn");
    EXPECT_EQ(5, writer.write("head\n", 5));
    EXPECT_EQ(10, writer.printf("%s %d\n", "line", 1234));
    EXPECT_EQ(static_cast<ssize_t>(big.size()), writer.write(big));
    EXPECT_EQ(0, writer.write("", 0));
    EXPECT_TRUE(writer.endMessage());
  }
  EXPECT_EQ(frameOf("head\nline 1234\n" + big), dir_.read("0000001.MSG"));
}

TEST_F(PacketWriterTest, PrintfKeepsAtMostTheFormatLimit) {
  std::string text(kMaxPacketPrintfChars + 10, 'y');
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    // "mn" is not a binary area, so the file holds the bare text and its size is the number of
    // bytes kept.
    writer.beginMessage("Email", "mn");
    // The result is the number of bytes appended after the cut, unlike std::snprintf, which
    // returns the length the whole text would have had.
    EXPECT_EQ(static_cast<int>(kMaxPacketPrintfChars),
              writer.printf("%s", text.c_str()));
    EXPECT_TRUE(writer.endMessage());
  }
  EXPECT_EQ(std::string(kMaxPacketPrintfChars, 'y'), dir_.read("0000001.MSG"));
}

TEST_F(PacketWriterTest, FramesOnlyAreasWhoseEncodingBeginsWithB) {
  struct Case {
    const char* encoding;
    const char* fileName;
    bool isFramed;
  };
  // The first letter of the encoding, in either case, decides about framing, while the index
  // suffix needs the exact "ic". "IC" is therefore neither framed nor an index.
  const Case cases[] = {
      {"bn", "0000001.MSG", true},
      {"Bn", "0000001.MSG", true},
      {"mn", "0000001.MSG", false},
      {"un", "0000001.MSG", false},
      {"ic", "0000001.IDX", false},
      {"IC", "0000001.MSG", false},  // only exactly "ic" is an index
      {"Ic", "0000001.MSG", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    // A directory of its own for each case, so the first area gets number 1 again and no earlier
    // AREAS makes the packet a kept one.
    TempDir dir;
    {
      PacketWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
      writeMessage(writer, "comp.misc", c.encoding, "abc\n");
    }
    EXPECT_EQ(c.isFramed ? frameOf("abc\n") : std::string("abc\n"),
              dir.read(c.fileName));
    EXPECT_EQ(std::string("0000001\tcomp.misc\t") + c.encoding + "\n",
              dir.read("AREAS"));
    // Just AREAS and one message file: no second file with the other suffix was left behind.
    EXPECT_EQ(2u, listDir(dir).size());
  }
}

TEST_F(PacketWriterTest, ReturnsToAnEarlierAreaFile) {
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    writeMessage(writer, "Email", "bn", "mail 1");
    writeMessage(writer, "comp.lang.c", "Bn", "news 1");
    writeMessage(writer, "comp.lang.c", "Bn", "news 2");
    writeMessage(writer, "alt.folklore", "Bn", "news 3");
    // Two other areas came between, so the file of Email was closed and has to be reopened for
    // appending. A file opened afresh would lose "mail 1".
    writeMessage(writer, "Email", "bn", "mail 2");
  }
  EXPECT_EQ(
      "0000001\tEmail\tbn\n"
      "0000002\tcomp.lang.c\tBn\n"
      "0000003\talt.folklore\tBn\n",
      dir_.read("AREAS"));
  EXPECT_EQ(frameOf("mail 1") + frameOf("mail 2"), dir_.read("0000001.MSG"));
  EXPECT_EQ(frameOf("news 1") + frameOf("news 2"), dir_.read("0000002.MSG"));
  EXPECT_EQ(frameOf("news 3"), dir_.read("0000003.MSG"));
}

TEST_F(PacketWriterTest, ComparesAreaNamesAndEncodingsIgnoringCase) {
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    writeMessage(writer, "Comp.Lang.C", "Bn", "one");
    writeMessage(writer, "Email", "bn", "mail");
    writeMessage(writer, "COMP.lang.c", "bN", "two");  // reopened, same file
    writeMessage(writer, "comp.lang.c", "Bn", "three");
  }
  // The first spelling of the area and its encoding stays in AREAS; the later spellings add no
  // line.
  EXPECT_EQ("0000001\tComp.Lang.C\tBn\n0000002\tEmail\tbn\n",
            dir_.read("AREAS"));
  EXPECT_EQ(frameOf("one") + frameOf("two") + frameOf("three"),
            dir_.read("0000001.MSG"));
}

TEST_F(PacketWriterTest, SixteenthNewAreaTakesTheFirstEntry) {
  std::string expectedAreas;
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    // The loop makes 16 areas for 15 entries: group.1 to group.15 fill slots 0 to 14, and group.16
    // goes back to slot 0 and pushes out group.1.
    for (int i = 1; i <= kAreaSlots + 1; ++i) {
      std::string group = "group." + std::to_string(i);
      writeMessage(writer, group, "Bn", group);
      expectedAreas +=
          std::string(formatString("%07d", i)) + "\t" + group + "\tBn\n";
    }
    // group.2 is still remembered; group.1 was forgotten and gets a new file.
    writeMessage(writer, "group.2", "Bn", "again 2");
    // The 17th new area, so it gets file 0000017 and slot 1.
    writeMessage(writer, "group.1", "Bn", "again 1");
    expectedAreas += "0000017\tgroup.1\tBn\n";
    // The new group.1 entry took slot 1 (group.2's): group.2 is forgotten.
    writeMessage(writer, "group.2", "Bn", "third 2");
    expectedAreas += "0000018\tgroup.2\tBn\n";
  }
  // A forgotten area is listed again under a new prefix, so group.1 and group.2 each stand in
  // AREAS twice.
  EXPECT_EQ(expectedAreas, dir_.read("AREAS"));
  // The file of a forgotten area keeps what it had; the later message went to 0000017.MSG.
  EXPECT_EQ(frameOf("group.1"), dir_.read("0000001.MSG"));
  EXPECT_EQ(frameOf("group.2") + frameOf("again 2"), dir_.read("0000002.MSG"));
  EXPECT_EQ(frameOf("again 1"), dir_.read("0000017.MSG"));
  EXPECT_EQ(frameOf("third 2"), dir_.read("0000018.MSG"));
}

TEST_F(PacketWriterTest, FormatsPrefixesByTheGivenFormat) {
  struct Case {
    const char* format;
    const char* prefix;
  };
  // The number stands between the literal head and tail, as in "n00001x". "%%" becomes one "%", so
  // "a%%%d" gives "a%1", and a width without "0" pads with blanks, which then are part of the file
  // name.
  const Case cases[] = {
      {"%07d", "0000001"},   {"%03d", "001"},  {"%d", "1"},
      {"n%05dx", "n00001x"}, {"a%%%d", "a%1"}, {"%3d", "  1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    {
      PacketWriter writer(dir.file("AREAS").c_str(), c.format);
      writeMessage(writer, "Email", "mn", "x");
    }
    EXPECT_EQ(std::string(c.prefix) + "\tEmail\tmn\n", dir.read("AREAS"));
    EXPECT_EQ("x", dir.read(std::string(c.prefix) + ".MSG"));
  }
}

// --- Files of an earlier run ---

TEST_F(PacketWriterTest, EmptiesMessageFilesOfAnEarlierRunWithoutAreas) {
  dir_.write("0000001.msg", "old contents");  // another program's spelling
  dir_.write("0000002.MSG", "old two");
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    writeMessage(writer, "Email", "bn", "new");
  }
  // The existing file is met without regard to case and emptied.
  EXPECT_EQ(frameOf("new"), dir_.read("0000001.msg"));
  // No 0000001.MSG appears beside 0000001.msg, and 0000002.MSG is left alone because the run
  // needed just one number.
  EXPECT_EQ((std::vector<std::string>{"0000001.msg", "0000002.MSG", "AREAS"}),
            listDir(dir_));
}

TEST_F(PacketWriterTest, KeepsAnUnreadPacket) {
  const std::string oldAreas =
      "0000001\tEmail\tbn\n"
      "0000003\tcomp.misc\tBn\n";  // 0000003's file was already taken away
  dir_.write("AREAS", oldAreas);
  dir_.write("0000001.MSG", frameOf("old mail"));
  dir_.write("0000002.msg", "a file no AREAS line names");
  dir_.write("0000004.idx", "an index file");
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    EXPECT_TRUE(writer.isKeptPacket());
    // The kept Email line does not make Email a remembered area: this run starts a new file for
    // it. Numbers 1 and 3 are listed in AREAS, and 2 and 4 have files, one of them in small
    // letters and one an .idx, so 5 is the first free number.
    writeMessage(writer, "Email", "bn", "new mail");
    writeMessage(writer, "comp.misc", "Bn", "new news");
  }
  EXPECT_EQ(oldAreas + "0000005\tEmail\tbn\n0000006\tcomp.misc\tBn\n",
            dir_.read("AREAS"));
  EXPECT_EQ(frameOf("old mail"), dir_.read("0000001.MSG"));
  EXPECT_EQ("a file no AREAS line names", dir_.read("0000002.msg"));
  EXPECT_EQ("an index file", dir_.read("0000004.idx"));
  EXPECT_EQ(frameOf("new mail"), dir_.read("0000005.MSG"));
  EXPECT_EQ(frameOf("new news"), dir_.read("0000006.MSG"));
}

TEST_F(PacketWriterTest, KeptPacketStaysWhenNothingIsAdded) {
  struct Case {
    const char* name;
    const char* areas;
    const char* after;
  };
  const Case cases[] = {
      {"AREAS", "0000001\tEmail\tbn\n", "0000001\tEmail\tbn\n"},
      // The last line lacked its LF: it gets one before anything follows.
      {"AREAS", "0000001\tEmail\tbn", "0000001\tEmail\tbn\n"},
      // Another program's spelling is the same file.
      {"areas", "0000001\tEmail\tbn\n", "0000001\tEmail\tbn\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.areas);
    TempDir dir;
    dir.write(c.name, c.areas);
    {
      PacketWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
      EXPECT_TRUE(writer.isKeptPacket());
    }
    EXPECT_EQ(c.after, dir.read(c.name));
    // A single name in the directory shows that a kept "areas" was used under its own spelling,
    // with no second "AREAS" beside it.
    EXPECT_EQ(std::vector<std::string>{c.name}, listDir(dir));
  }
}

TEST_F(PacketWriterTest, KeptAreasWithoutFinalLineFeedGetsNewLineApart) {
  dir_.write("AREAS", "0000001\tEmail\tbn");
  dir_.write("0000001.MSG", frameOf("old"));
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    writeMessage(writer, "Email", "bn", "new");
  }
  // Without the added line feed the new line would run on from the old one as "bn0000002", and
  // both entries would be spoilt.
  EXPECT_EQ("0000001\tEmail\tbn\n0000002\tEmail\tbn\n", dir_.read("AREAS"));
}

// --- Several threads ---

TEST_F(PacketWriterTest, MessagesOfSeveralThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        // Two areas per thread pair, so area switches happen under load.
        std::string area = (t % 2 == 0) ? "Email" : "alt.test";
        std::string encoding = (t % 2 == 0) ? "bn" : "Bn";
        for (int m = 0; m < kMessages; ++m) {
          writer.beginMessage(area, encoding);
          // Five separate calls for each message give the other threads a chance to come between,
          // which the packet lock must prevent.
          for (int piece = 0; piece < 5; ++piece)
            (void)writer.printf("t%d m%d p%d|", t, m, piece);
          EXPECT_TRUE(writer.endMessage());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(writer.flushToDisk());
  }
  // The first thread to begin a message gave its area the number 1.
  std::string areas = dir_.read("AREAS");
  EXPECT_TRUE(areas == "0000001\tEmail\tbn\n0000002\talt.test\tBn\n" ||
              areas == "0000001\talt.test\tBn\n0000002\tEmail\tbn\n")
      << areas;
  // One counter for each message, at t * 200 + m: message 5 of thread 3 counts at 605.
  std::vector<int> seen(kThreads * kMessages, 0);
  for (const char* name : {"0000001.MSG", "0000002.MSG"}) {
    std::vector<std::string> frames;
    ASSERT_TRUE(splitFrames(dir_.read(name), &frames)) << name;
    for (const std::string& frame : frames) {
      int t = -1;
      int m = -1;
      ASSERT_EQ(2, std::sscanf(frame.c_str(), "t%d m%d", &t, &m)) << frame;
      ASSERT_TRUE(t >= 0 && t < kThreads && m >= 0 && m < kMessages);
      std::string expected;
      for (int piece = 0; piece < 5; ++piece)
        expected += formatString("t%d m%d p%d|", t, m, piece);
      EXPECT_EQ(expected, frame);
      ++seen[static_cast<std::size_t>(t * kMessages + m)];
    }
  }
  // All counters at exactly 1 means that none of the 1600 messages was lost and none stored twice.
  EXPECT_EQ(std::vector<int>(kThreads * kMessages, 1), seen);
}

// --- finish ---

TEST_F(PacketWriterTest, FinishCutsAnUnfinishedBinaryMessage) {
  PacketWriter writer(areasPath().c_str(), kPrefixFormat);
  writeMessage(writer, "Email", "bn", "complete");
  writer.beginMessage("Email", "bn");
  (void)writer.write("half of a mess");  // cut off below
  writer.finish();  // as the signal handling does, same thread inside
  EXPECT_EQ(-1, writer.write("more"));
  // The call is still needed after finish(), because it releases the packet lock that beginMessage
  // took.
  EXPECT_FALSE(writer.endMessage());
  EXPECT_EQ(frameOf("complete"), dir_.read("0000001.MSG"));
  EXPECT_EQ("0000001\tEmail\tbn\n", dir_.read("AREAS"));
}

TEST_F(PacketWriterTest, FinishLeavesNothingOfAnUnfinishedUnframedMessage) {
  PacketWriter writer(areasPath().c_str(), kPrefixFormat);
  writeMessage(writer, "comp.misc", "ic", "1\tsubject\n");
  writer.beginMessage("comp.misc", "ic");
  (void)writer.write("2\thalf a ");
  writer.finish();
  EXPECT_FALSE(writer.endMessage());
  // An unframed file has no length by which a reader could tell a torn message, so none of its
  // bytes may reach the file.
  EXPECT_EQ("1\tsubject\n", dir_.read("0000001.IDX"));
}

TEST_F(PacketWriterTest, FinishWaitsForAMessageOfAnotherThread) {
  PacketWriter writer(areasPath().c_str(), kPrefixFormat);
  // finish() may start only when the message has begun. If it came first, the message would go
  // nowhere and the sender's endMessage would fail.
  std::atomic<bool> isInside{false};
  std::thread sender([&] {
    writer.beginMessage("Email", "bn");
    (void)writer.write("first half, ");
    isInside.store(true);
    // Give finish() a moment to start waiting; the outcome is the same
    // either way: the message is complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)writer.write("second half");
    EXPECT_TRUE(writer.endMessage());
  });
  while (!isInside.load()) std::this_thread::yield();
  // The sender needs about 30 ms, far less than kFinishWaitMs (1000), so the wait ends with the
  // message whole.
  writer.finish();
  sender.join();
  EXPECT_EQ(frameOf("first half, second half"), dir_.read("0000001.MSG"));
}

TEST_F(PacketWriterTest, FinishCutsAMessageThatOutlastsItsWait) {
  PacketWriter writer(areasPath().c_str(), kPrefixFormat);
  writeMessage(writer, "Email", "bn", "complete");
  std::atomic<bool> isInside{false};
  std::thread sender([&] {
    // Writes on and on, so finish() stops waiting for the message and
    // closes the packet while a write may be under way; the first write
    // after that fails.
    writer.beginMessage("Email", "bn");
    isInside.store(true);
    const std::string chunk(64, 'x');
    // The loop has no other end than a failing write, which comes once finish() has closed the
    // packet. The test therefore lasts at least as long as the wait of finish(), about a second.
    while (writer.write(chunk) == static_cast<ssize_t>(chunk.size())) {
    }
    EXPECT_FALSE(writer.endMessage());
  });
  while (!isInside.load()) std::this_thread::yield();
  writer.finish();
  sender.join();
  EXPECT_EQ(frameOf("complete"), dir_.read("0000001.MSG"));
  EXPECT_EQ("0000001\tEmail\tbn\n", dir_.read("AREAS"));
}

TEST_F(PacketWriterTest, MessagesAfterFinishGoNowhere) {
  PacketWriter writer(areasPath().c_str(), kPrefixFormat);
  writer.finish();
  writer.beginMessage("Email", "bn");
  EXPECT_EQ(-1, writer.write("lost"));
  EXPECT_EQ(-1, writer.printf("%s", "lost"));
  // The message was not stored, but the lock was taken, so begin and end still have to be paired.
  EXPECT_FALSE(writer.endMessage());
  writer.finish();  // a second call changes nothing
  // With no file written there is nothing to bring to disk, and that counts as success.
  EXPECT_TRUE(writer.flushToDisk());
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_));
}

TEST_F(PacketWriterTest, DetachedWriterWritesNothing) {
  PacketWriter writer;
  EXPECT_TRUE(writer.isFinished());
  writer.beginMessage("Email", "bn");
  EXPECT_EQ(-1, writer.write("lost"));
  EXPECT_FALSE(writer.endMessage());
}

TEST_F(PacketWriterTest, FlushToDiskCoversClosedAndOpenFiles) {
  PacketWriter writer(areasPath().c_str(), kPrefixFormat);
  EXPECT_TRUE(writer.flushToDisk());  // nothing written yet
  writeMessage(writer, "Email", "bn", "mail");
  writeMessage(writer, "alt.test", "Bn", "news");  // closes 0000001.MSG
  writer.beginMessage("alt.test", "Bn");
  // This thread already holds the packet lock here, so flushToDisk must be able to take it a
  // second time without blocking.
  EXPECT_TRUE(writer.flushToDisk());  // inside a message of this thread
  EXPECT_TRUE(writer.endMessage());
  // A file written and then lost shows as a failure.
  std::filesystem::remove(dir_.file("0000001.MSG"));
  // Cleared so that the ENOENT below can come only from flushToDisk, which has to find the closed
  // file again by its name.
  errno = 0;
  EXPECT_FALSE(writer.flushToDisk());
  EXPECT_EQ(ENOENT, errno);
}

// --- Failures ---

TEST_F(PacketWriterTest, SkipsANumberWhoseFileCannotBeCreated) {
  // A directory of that name cannot be opened as a message file. The writer goes on to number 2,
  // and AREAS gets no line for number 1.
  std::filesystem::create_directory(dir_.file("0000001.MSG"));
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    writeMessage(writer, "Email", "bn", "x");
  }
  EXPECT_EQ("0000002\tEmail\tbn\n", dir_.read("AREAS"));
  EXPECT_EQ(frameOf("x"), dir_.read("0000002.MSG"));
}

TEST_F(PacketWriterTest, CutsAMessageWhoseStoreFails) {
  // The file holds frameOf("complete") (12 bytes) when the second message
  // is stored; the file size limit makes the store fail from limit on.
  const std::string before = frameOf("complete");
  const std::string after = frameOf("next");
  // The second message would take bytes 12 to 24: 4 of length and 9 of text. Limit 12 lets nothing
  // in, 14 lets in half the length field, 19 the field and 3 bytes of text, 21 the field and 5.
  for (rlim_t limit : {12, 14, 19, 21}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    {
      PacketWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
      writeMessage(writer, "Email", "bn", "complete");
      writer.beginMessage("Email", "bn");
      EXPECT_EQ(9, writer.write("abcdefghi")) << "held apart, not stored yet";
      bool isStored = true;
      int error = 0;
      {
        // The limit covers endMessage alone. Its block ends before the next message, which must be
        // stored normally.
        FileSizeLimit sizeLimit(limit);
        errno = 0;
        isStored = writer.endMessage();
        // Saved before sizeLimit is destroyed, since calls made there may change errno.
        error = errno;
      }
      EXPECT_FALSE(isStored);
      EXPECT_EQ(EFBIG, error);
      writeMessage(writer, "Email", "bn", "next");  // lands behind, framed
    }
    // The file is 12 + 8 = 20 bytes with no gap or remains between the two frames; a leftover byte
    // would shift each frame behind it.
    EXPECT_EQ(before + after, dir.read("0000001.MSG"));
  }
}

TEST_F(PacketWriterTest, StoresAMessageFromASourceWithItsLength) {
  TempDir dir;
  {
    PacketWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
    MemoryStream source;
    ASSERT_TRUE(source.openTemp());
    // Ten bytes more than one chunk, so the store needs more than one write and the length field
    // must still count the whole message.
    const std::string big(PacketWriter::kStoreChunkBytes + 10, 'b');
    ASSERT_EQ(static_cast<ssize_t>(big.size()),
              source.write(big.data(), big.size()));
    // Takes just the first 3 bytes of source. The next call reads from the start again, wherever
    // this one left the position.
    EXPECT_TRUE(writer.writeMessage("Email", "bn", &source, 3));
    EXPECT_TRUE(writer.writeMessage("Email", "bn", &source,
                                    static_cast<long>(big.size())));
    // A source shorter than the length given is a failure, and cut away.
    errno = 0;
    // One byte more than source holds. The length field may be in the file before the shortage
    // shows, so the cut has to take that away as well.
    EXPECT_FALSE(writer.writeMessage("Email", "bn", &source,
                                     static_cast<long>(big.size()) + 1));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(frameOf("bbb") + frameOf(big), dir.read("0000001.MSG"));
  }
}

// --- Kept packet repair ---

TEST_F(PacketWriterTest, CutsKeptMessageFilesBackToTheirLastWholeMessage) {
  const std::string whole = frameOf("one") + frameOf("two");
  struct Case {
    const char* name;
    std::string bytes;
    std::string repaired;
  };
  // whole is two frames of 7 bytes. The cases break off after the length field and "thr", after
  // two bytes of a length field, and after the length field and "th" with no whole message before
  // it, where the file is cut to nothing.
  const Case cases[] = {
      {"whole", whole, whole},
      {"killed inside the text", whole + frameOf("three").substr(0, 7), whole},
      {"killed inside the length field", whole + std::string("\0\0", 2), whole},
      {"only a broken one", frameOf("three").substr(0, 6), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("AREAS",
              "0000001\tEmail\tbn\n0000002\tEmail\tmn\nSTSMAIL\tEmail\tmn\n");
    dir.write("0000001.msg", c.bytes);  // other programs spell it so
    dir.write("0000002.MSG", "\0\0\0\x09From x\n");  // no frames: not cut
    {
      PacketWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
      // A file that already ends with a whole message is not reported, and a cut one is named as
      // it is spelled on disk.
      const std::vector<std::string> expected =
          c.bytes == c.repaired ? std::vector<std::string>{}
                                : std::vector<std::string>{"0000001.msg"};
      EXPECT_EQ(expected, writer.repairedFiles());
      writeMessage(writer, "Email", "bn", "new");
    }
    EXPECT_EQ(c.repaired, dir.read("0000001.msg"));
    EXPECT_EQ("\0\0\0\x09From x\n", dir.read("0000002.MSG"));
    // AREAS lists 1 and 2, so the new message goes to number 3 and not behind the repaired one.
    EXPECT_EQ(frameOf("new"), dir.read("0000003.MSG"));
  }
}

TEST_F(PacketWriterTest, RepairsOnlyItsOwnNumberedFilesNeverAReplyFile) {
  // A broken last frame in each: only 0000001.MSG is kelpie's own; MAIL is
  // a reply waiting to be sent, X and 00001 are not of kelpie's numbering.
  const std::string broken = frameOf("one") + frameOf("two").substr(0, 5);
  dir_.write("AREAS",
             "0000001\tEmail\tbn\nMAIL\tmail\tb\nX\tEmail\tbn\n"
             "00001\tEmail\tbn\n0000004\tEmail\tbn\n");
  // 0000004 fits the numbering and is a binary area, so its line here is all that keeps it from
  // being cut. The two lines differ in their separators, a tab and a blank, and both must be
  // understood.
  dir_.write("REPLIES", "MAIL\tmail\tb\r\n0000004 mail b\r\n");
  for (const char* name :
       {"0000001.MSG", "MAIL.msg", "X.MSG", "00001.MSG", "0000004.MSG"})
    dir_.write(name, broken);
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    EXPECT_EQ(std::vector<std::string>{"0000001.MSG"}, writer.repairedFiles());
  }
  EXPECT_EQ(frameOf("one"), dir_.read("0000001.MSG"));
  for (const char* name : {"MAIL.msg", "X.MSG", "00001.MSG", "0000004.MSG"})
    EXPECT_EQ(broken, dir_.read(name)) << name;
}

TEST_F(PacketWriterTest, CutsNothingWhileREPLIESCannotBeRead) {
  // An unreadable REPLIES may list any file of kelpie's numbering as a
  // reply waiting to go out, so no file is cut.
  const std::string broken = frameOf("one") + frameOf("two").substr(0, 5);
  dir_.write("AREAS", "0000001\tEmail\tbn\n");
  dir_.write("0000001.MSG", broken);
  // A directory cannot be read as a file even by root, whereas root could still read a file
  // without read permission.
  std::filesystem::create_directory(dir_.file("REPLIES"));
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    EXPECT_TRUE(writer.repairedFiles().empty());
  }
  EXPECT_EQ(broken, dir_.read("0000001.MSG"));
}

TEST_F(PacketWriterTest, NeverRepairsThroughALink) {
  const std::string broken = frameOf("one") + frameOf("two").substr(0, 5);
  dir_.write("victim", broken);
  dir_.write("AREAS", "0000001\tEmail\tbn\n");
  // The name fits the numbering and the frame behind it is broken, so being a link is the one
  // thing that keeps this file from being cut. The target is relative to the directory of the
  // link.
  std::filesystem::create_symlink("victim", dir_.file("0000001.MSG"));
  {
    PacketWriter writer(areasPath().c_str(), kPrefixFormat);
    EXPECT_TRUE(writer.repairedFiles().empty());
  }
  EXPECT_EQ(broken, dir_.read("victim"));
}

// --- Files planted in the packet directory ---

TEST_F(PacketWriterDeathTest, RefusesAPlantedLinkOrSpecialFile) {
  // Each planted file would have the run write where it must not: the run
  // ends naming it, and the victim stays as it was.
  struct Case {
    const char* name;    // the planted file
    const char* target;  // nullptr: a FIFO
    const char* error;
  };
  const Case cases[] = {
      {"AREAS", "victim", "a symbolic link, not followed"},
      {"AREAS", "gone", "a symbolic link, not followed"},  // dangling
      {"0000001.MSG", "victim", "a symbolic link, not followed"},
      {"0000001.MSG", nullptr, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + (c.target ? c.target : "fifo"));
    TempDir dir;
    dir.write("victim", "mine\n");
    const std::string planted = dir.file(c.name);
    if (c.target != nullptr) {
      std::filesystem::create_symlink(c.target, planted);
    } else {
      // Opening a FIFO for writing normally blocks until a reader opens it, so a writer that did
      // not look at the file type first would hang here instead of ending.
      ASSERT_EQ(0, ::mkfifo(planted.c_str(), 0600));
    }
    const std::string areas = dir.file("AREAS");
    // Anchored at both ends: standard error must hold this one line and nothing else.
    std::string expected = "^";
    expected += c.name == std::string("AREAS") ? areas : planted;
    expected += ": ";
    expected += c.error;
    expected += "\n$";
    // The exit happens in the child process, but the files it touched are in the shared directory,
    // so the checks below see what it did.
    EXPECT_EXIT(
        {
          PacketWriter writer(areas.c_str(), kPrefixFormat);
          writeMessage(writer, "Email", "bn", "mail");
        },
        ::testing::ExitedWithCode(1), expected);
    EXPECT_EQ("mine\n", dir.read("victim"));
    // Opening AREAS through the dangling link would have created its target.
    EXPECT_FALSE(dir.exists("gone"));
  }
}

TEST_F(PacketWriterDeathTest, EndsTheRunWhenAreasCannotBeCreated) {
  std::string path = dir_.file("missing/AREAS");
  EXPECT_EXIT(PacketWriter(path.c_str(), kPrefixFormat),
              ::testing::ExitedWithCode(1),
              "^" + path + ": No such file or directory\n$");
}

// Worker threads may still use the process-wide objects when a file error
// ends the run: the process ends without running their destructors.
struct SaysWhenDestroyed {
  // ::write sends the text at once, without a stream buffer that the end of the process might
  // lose. The "!" uses the result, because a cast to void alone does not quiet some compilers.
  ~SaysWhenDestroyed() { (void)!::write(2, "destroyed\n", 10); }
};

TEST_F(PacketWriterDeathTest, EndsTheRunWithoutDestroyingSharedObjects) {
  std::string path = dir_.file("missing/AREAS");
  // A plain std::exit would destroy the static object and add "destroyed" to standard error, and
  // the anchored pattern would no longer match.
  EXPECT_EXIT(
      {
        static SaysWhenDestroyed shared;
        (void)&shared;
        PacketWriter(path.c_str(), kPrefixFormat);
      },
      ::testing::ExitedWithCode(1),
      "^" + path + ": No such file or directory\n$");
}

TEST_F(PacketWriterDeathTest, RefusesAPrefixFormatWithoutOneNumber) {
  // In turn: a wrong conversion, two numbers, no number, hexadecimal, and a "%" with nothing after
  // it. Each is refused with the text of EINVAL under the name of the AREAS file.
  for (const char* format : {"%s", "%07d%d", "prefix", "%07x", "%"}) {
    SCOPED_TRACE(format);
    EXPECT_EXIT(PacketWriter(areasPath().c_str(), format),
                ::testing::ExitedWithCode(1), "AREAS: Invalid argument\n$");
  }
}

TEST_F(PacketWriterDeathTest, EndsTheRunWhenNoMessageFileCanBeCreated) {
  // Directories block the numbers 1 to 100, as many as the writer tries in a row, so it gives up
  // even though 101 would be free.
  for (int i = 1; i <= kMaxMessageFileAttempts; ++i)
    std::filesystem::create_directory(dir_.file(formatString("%07d.MSG", i)));
  // The message names the file it could not create, not the last number
  // it tried to go round it.
  std::string first = dir_.file("0000001.MSG");
  EXPECT_EXIT(
      {
        PacketWriter writer(areasPath().c_str(), kPrefixFormat);
        writer.beginMessage("Email", "bn");
      },
      ::testing::ExitedWithCode(1), "^" + first + ": Is a directory\n$");
}

TEST_F(PacketWriterDeathTest, EndsTheRunWhenAnAreaFileCannotBeReopened) {
  std::string path = dir_.file("0000001.MSG");
  // The message for alt.test closes the file of Email, as only one message file is open at a time.
  // Only then does the replaced path matter: the third message has to reopen it and fails, and a
  // remembered area is not moved to a new number instead.
  EXPECT_EXIT(
      {
        PacketWriter writer(areasPath().c_str(), kPrefixFormat);
        writeMessage(writer, "Email", "bn", "x");
        writeMessage(writer, "alt.test", "Bn", "y");
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
        writer.beginMessage("Email", "bn");
      },
      ::testing::ExitedWithCode(1), "^" + path + ": Is a directory\n$");
}

}  // namespace
