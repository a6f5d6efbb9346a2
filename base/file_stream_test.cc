/*
 * Checks the stream classes by writing known bytes to files in a temporary directory, driving a
 * stream over them and comparing results, positions and the bytes left on disk. A few inputs are
 * sized around the 64 KiB read-ahead, so that a line end, a skipped line or a partly read buffer
 * meets its edge. The memory tests choose small increments and spill sizes to reach block growth
 * and the temporary file with a few kilobytes. Some tests change process-wide state (TMPDIR, the
 * file size limit, a signal handler) and put it back, so they must not run beside other threads
 * that depend on it.
 */
#include "base/file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace {

// Reads every line of bytes with the given size and mode.
std::vector<std::string> readAll(const std::string& bytes, std::size_t maxChars,
                                 bool textMode) {
  TempDir dir;
  dir.write("f", bytes);
  FileStream stream;
  // Opened as binary, so the bytes reach readLine untranslated and its textMode argument alone
  // decides what happens to CR and LF.
  EXPECT_TRUE(
      stream.open(dir.file("f").c_str(), FileStream::kRead, true, false));
  std::vector<std::string> lines;
  std::string line;
  while (stream.readLine(&line, maxChars, textMode)) lines.push_back(line);
  // readLine clears the line before it looks for data, so the false that ends the loop must not
  // leave the previous line behind.
  EXPECT_TRUE(line.empty());
  return lines;
}

}  // namespace

TEST(FileStreamReadLine, CutsAndDropsByMode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t maxChars;
    bool textMode;
    std::vector<std::string> lines;
  };
  // The 20 letters and LF with room for 8 show the difference between the modes: text keeps 8 and
  // throws the other 12 away with the LF, binary hands out 8, 8 and then 5 bytes. Cases with a NUL
  // pass an explicit length, since a plain literal would end there. In "skip stops at a NUL" the
  // skip after "abc" eats "def" and the NUL, so "gh" comes out as a line of its own. The 200000
  // byte line makes the skip run through several refills.
  const Case cases[] = {
      {"text cut skips the rest",
       "abcdefghijklmnopqrst\nnext\n",
       8,
       true,
       {"abcdefgh", "next"}},
      {"binary cut keeps the rest",
       "abcdefghijklmnopqrst\n",
       8,
       false,
       {"abcdefgh", "ijklmnop", "qrst\n"}},
      {"CR dropped anywhere in text",
       "abc\r\r\nd\re\n",
       100,
       true,
       {"abc", "de"}},
      {"binary keeps CR and LF", "ab\r\ncd", 100, false, {"ab\r\n", "cd"}},
      {"last line without LF", "one\ntwo", 100, true, {"one", "two"}},
      {"empty lines are lines", "\n\nx\n", 100, true, {"", "", "x"}},
      {"NUL dropped", std::string("a\0b\n", 4), 100, true, {"ab"}},
      {"only NULs give none", std::string("\0\0\0", 3), 100, true, {}},
      {"skip stops at a NUL",
       std::string("abcdef\0gh\n", 10),
       3,
       true,
       {"abc", "gh"}},
      {"long lines past the buffer",
       std::string(200000, 'x') + "\ny\n",
       5118,
       true,
       {std::string(5118, 'x'), "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lines, readAll(c.bytes, c.maxChars, c.textMode));
  }
}

TEST(FileStreamReadLine, RoomForNothingReadsNothing) {
  TempDir dir;
  dir.write("f", "abc\n");
  for (bool textMode : {true, false}) {
    SCOPED_TRACE(textMode ? "text" : "binary");
    FileStream stream;
    ASSERT_TRUE(
        stream.open(dir.file("f").c_str(), FileStream::kRead, true, false));
    // The old text shows that the line is cleared even on the early return for room 0.
    std::string line = "stale";
    EXPECT_FALSE(stream.readLine(&line, 0, textMode));
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(0, stream.tell());
    // Getting the whole first line here proves that the refused call consumed nothing.
    ASSERT_TRUE(stream.readLine(&line, 100, textMode));
    EXPECT_EQ(textMode ? "abc" : "abc\n", line);
  }
}

TEST(FileStreamTextMode, TranslatesLineEndsBothWays) {
  TempDir dir;
  FileStream out;
  ASSERT_TRUE(out.open(dir.file("t").c_str(), FileStream::kWrite, false, true));
  // The result counts the caller's 4 bytes, although 6 go to the file because each LF becomes CR
  // LF.
  EXPECT_EQ(4, out.puts("a\nb\n"));
  EXPECT_EQ(7, out.printf("%s=%d\n", "key", 42));
  out.close();
  EXPECT_EQ("a\r\nb\r\nkey=42\r\n", dir.read("t"));

  // CR LF split across reads, a lone CR kept, a final Ctrl-Z ends the data.
  std::string bytes = std::string(65535, 'x') + "\r\nlone\rcr\r\n\x1a";
  // The 65535 letters and the CR fill the 65536 byte buffer exactly, so the first system read ends
  // on the CR. It is held back, and the next read joins it with its LF. The final Ctrl-Z is held
  // back in the same way and dropped once the following read finds the end.
  dir.write("r", bytes);
  FileStream in;
  ASSERT_TRUE(in.open(dir.file("r").c_str(), FileStream::kRead, false, false));
  std::string all;
  for (int c; (c = in.getChar()) >= 0;) all.push_back(static_cast<char>(c));
  EXPECT_EQ(std::string(65535, 'x') + "\nlone\rcr\n", all);

  // A Ctrl-Z that is not the last byte stays.
  dir.write("z",
            "a\x1a"
            "b");
  // The stream is still open on the previous file; open closes it first and resets the buffer
  // state.
  ASSERT_TRUE(in.open(dir.file("z").c_str(), FileStream::kRead, false, false));
  char buffer[16];
  EXPECT_EQ(3, in.read(buffer, sizeof buffer));
}

// After reading part of a text file, a direct read (which gives back the
// read-ahead) must go on exactly where the reader stands, whatever line ends
// the file has.
TEST(FileStreamTextMode, GivesBackReadAheadExactlyForMixedLineEnds) {
  std::string crlfRun;
  // Every three lines take 2 + 3 + 3 = 8 bytes in the file and 6 after translation, so the run is
  // 80000 bytes on disk and 60000 as read.
  for (int i = 0; i < 30000; ++i) crlfRun += (i % 3 == 0) ? "x\n" : "x\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t consumed;  // bytes taken with getChar first
    bool scansFirst;       // a scan then refills (and moves) the read-ahead
  };
  // The last case depends on its numbers: the first 65536 raw bytes give 49152 translated ones,
  // and taking 46000 leaves 3152. That is less than the 4096 byte scan window, so the scan must
  // move the unread bytes to the front and shift the noted CR LF indices with them. A smaller
  // consumed count would no longer cause that move.
  const Case cases[] = {
      {"bare LF", "ab\ncd\nef\n", 1, false},
      {"CR LF", "ab\r\ncd\r\nef\r\n", 1, false},
      {"mixed", "ab\ncd\r\nef\n\rg\r\n", 4, false},
      {"just before a CR LF", "ab\r\ncd\n", 2, false},
      {"large mixed, moved by a scan", crlfRun + "tail\r\n", 46000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;  // the file as text mode delivers it
    // A separate model of the translation: a CR goes only when an LF follows at once. It ignores
    // Ctrl-Z, so no case may end in one.
    for (std::size_t i = 0; i < c.bytes.size(); ++i)
      if (!(c.bytes[i] == '\r' && i + 1 < c.bytes.size() &&
            c.bytes[i + 1] == '\n'))
        expected.push_back(c.bytes[i]);
    TempDir dir;
    dir.write("t", c.bytes);
    FileStream in;
    ASSERT_TRUE(
        in.open(dir.file("t").c_str(), FileStream::kRead, false, false));
    // The first getChar reads ahead far past the bytes taken, so the file's own offset and the
    // reader's position now differ.
    for (std::size_t i = 0; i < c.consumed; ++i)
      ASSERT_EQ(static_cast<unsigned char>(expected[i]), in.getChar()) << i;
    std::size_t at = c.consumed;
    if (c.scansFirst) {
      std::string word;
      ASSERT_EQ(1, in.scan("%[x]", &word));
      // Index 46000 is even and therefore an "x" followed by an LF, so the scan takes one byte.
      at += word.size();
    }
    // The 16 spare bytes leave room for bytes delivered twice, so stepping back too far shows up
    // as well as stepping back too little.
    std::string rest(expected.size() + 16, '\0');
    // In "mixed" 8 translated bytes are unread, two of them LFs that were CR LF, so the file must
    // move back 10 bytes. In "just before a CR LF" the next unread byte is such an LF, and its CR
    // has to be counted too.
    ssize_t got = in.read(rest.data(), rest.size());
    ASSERT_GE(got, 0);
    rest.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(expected.substr(at), rest);
  }

  // A write after reading a line of a file with bare LFs lands right after
  // that line.
  TempDir dir;
  dir.write("w", "one\ntwo\r\nthree\n");
  FileStream stream;
  ASSERT_TRUE(
      stream.open(dir.file("w").c_str(), FileStream::kReadWrite, false, false));
  std::string line;
  ASSERT_TRUE(stream.readLine(&line, 100, true));
  EXPECT_EQ("one", line);
  // Of the 15 bytes in the file, 10 translated ones are unread and one of them was a CR LF. Moving
  // back 11 puts the write at offset 4, on the "t" of "two".
  EXPECT_EQ(1, stream.puts("T"));
  stream.close();
  EXPECT_EQ("one\nTwo\r\nthree\n", dir.read("w"));
}

TEST(FileStreamScan, ConsumesOnlyAWholeMatch) {
  TempDir dir;
  dir.write("s", "group.name: 1-3\nnext\n");
  FileStream in;
  ASSERT_TRUE(in.open(dir.file("s").c_str(), FileStream::kRead, false, false));
  std::string name;
  EXPECT_EQ(0, in.scan("%[^:]-", &name)) << "partial match consumes nothing";
  EXPECT_EQ(0, in.tell());
  // A colon follows the name, so the skipped blanks match nothing; the format still counts as
  // wholly matched, and the position moves by the 10 characters of the name.
  EXPECT_EQ(1, in.scan("%[^:! \t\n]%*[ \t]", &name));
  EXPECT_EQ("group.name", name);
  EXPECT_EQ(10, in.tell());
  std::string mark;
  EXPECT_EQ(1, in.scan("%*[ \t]%1[:!]", &mark));
  EXPECT_EQ(":", mark);
  long a = 0;
  // The number ends before the "-", which must stay unread for the getChar below.
  EXPECT_EQ(1, in.scan("%*[ \t]%ld", &a));
  EXPECT_EQ(1, a);
  EXPECT_EQ('-', in.getChar());
  std::string line;
  ASSERT_TRUE(in.readLine(&line, 100, true));
  EXPECT_EQ("3", line);
  ASSERT_TRUE(in.readLine(&line, 100, true));
  EXPECT_EQ(-1, in.scan("%s", &name)) << "end of data";
}

TEST(FileStreamClose, RemovesOnlyWhatWasLeftEmpty) {
  TempDir dir;
  FileStream stream;
  ASSERT_TRUE(
      stream.open(dir.file("new").c_str(), FileStream::kWrite, true, true));
  // Nothing was written, so the offset at closing is 0 and removeIfEmpty applies.
  stream.close(true, false);
  EXPECT_FALSE(dir.exists("new"));

  dir.write("old", "content");
  ASSERT_TRUE(
      stream.open(dir.file("old").c_str(), FileStream::kWrite, true, false));
  EXPECT_EQ(7, stream.tell()) << "mode 2 appends";
  // Opening for writing moved to the end, so the offset is 7 and the file stays although this
  // stream wrote nothing. The test for emptiness looks at the offset, not at the length.
  stream.close(true, false);
  EXPECT_EQ("content", dir.read("old"));

  ASSERT_TRUE(
      stream.open(dir.file("old").c_str(), FileStream::kRead, true, false));
  stream.close(false, true);
  EXPECT_FALSE(dir.exists("old"));
  stream.close(true, true);  // closing a closed stream does nothing
}

TEST(FileStreamOpen, FailsCleanlyAndCreatesPrivateFiles) {
  TempDir dir;
  FileStream stream;
  EXPECT_FALSE(
      stream.open(dir.file("missing").c_str(), FileStream::kRead, true, false));
  EXPECT_EQ(ENOENT, errno);
  // Mode 4 is refused before the file system is touched, so create has no effect here.
  EXPECT_FALSE(stream.open(dir.file("x").c_str(), 4, true, true));
  EXPECT_EQ(EPERM, errno);
  ASSERT_TRUE(
      stream.open(dir.file("p").c_str(), FileStream::kReadWrite, true, true));
  struct stat info;
  ASSERT_EQ(0, stat(dir.file("p").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_EQ(5, stream.write("hello", 5));
  EXPECT_EQ(5, stream.size());
  EXPECT_TRUE(stream.sync());
  EXPECT_TRUE(stream.truncate(2));
  EXPECT_EQ(2, stream.tell());
  EXPECT_TRUE(stream.truncate(10)) << "a longer length changes nothing";
  EXPECT_EQ(2, stream.size());
  EXPECT_EQ(0, stream.seek(0, SEEK_SET));
  // This reads both remaining bytes ahead and leaves the file's offset at 2; the write below has
  // to move it back to 1 first.
  EXPECT_EQ('h', stream.getChar());
  // A write after reading goes where the reader stands, not after the
  // read-ahead.
  EXPECT_EQ(1, stream.putChar('E'));
  stream.close();
  EXPECT_EQ("hE", dir.read("p"));
}

TEST(FileStreamRead, TellsAFailedReadFromTheEnd) {
  TempDir dir;
  dir.write("f", "ab\n");
  FileStream stream;
  std::string line;
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    ASSERT_TRUE(
        stream.open(dir.file("f").c_str(), FileStream::kRead, binary, false));
    EXPECT_TRUE(stream.readLine(&line, 10, true));
    EXPECT_FALSE(stream.readLine(&line, 10, true));
    EXPECT_EQ(0, stream.readError()) << "the end is no error";
    // A directory opens for reading, but every read of it fails.
    ASSERT_TRUE(
        stream.open(dir.path().c_str(), FileStream::kRead, binary, false));
    EXPECT_EQ(-1, stream.getChar());
    // The failed getChar has marked the end of the data, so this returns false without another
    // read, and the first error stays recorded.
    EXPECT_FALSE(stream.readLine(&line, 10, true));
    EXPECT_EQ(EISDIR, stream.readError());
  }
  char byte;
  ASSERT_TRUE(stream.open(dir.path().c_str(), FileStream::kRead, true, false));
  // A direct read bypasses the buffer and records the error on its own path.
  EXPECT_EQ(-1, stream.read(&byte, 1));
  EXPECT_EQ(EISDIR, stream.readError());
  ASSERT_TRUE(
      stream.open(dir.file("f").c_str(), FileStream::kRead, true, false));
  EXPECT_EQ(0, stream.readError()) << "opening again clears it";
}

TEST(ReadWholePacketFile, ReadsEveryByteOrSaysWhyNot) {
  TempDir dir;
  // The length 7 keeps the NUL and what follows it.
  std::string bytes("a\r\nb\0c\x1a", 7);  // no translation of any byte
  bytes.append(200000, 'x');              // more than one read
  dir.write("f", bytes);
  std::string contents = "stale";
  ASSERT_TRUE(readWholePacketFile(dir.file("f"), &contents));
  EXPECT_EQ(bytes, contents);
  EXPECT_FALSE(readWholePacketFile(dir.file("missing"), &contents));
  EXPECT_EQ(ENOENT, errno);
  // The contents are cleared before the open is tried, so a failure leaves no bytes of the earlier
  // file.
  EXPECT_EQ("", contents);
  // A packet file is never read through a link.
  ASSERT_EQ(0, symlink(dir.file("f").c_str(), dir.file("link").c_str()));
  EXPECT_FALSE(readWholePacketFile(dir.file("link"), &contents));
  EXPECT_EQ(ELOOP, errno);
}

TEST(MemoryStreamTest, GrowsByIncrementAndClampsSeeks) {
  MemoryStream memory;
  ASSERT_TRUE(memory.openTemp(4096));
  EXPECT_EQ("temp file", memory.name());
  EXPECT_EQ(4096u, memory.capacity());
  std::string bytes(5000, 'a');
  EXPECT_EQ(5000, memory.write(bytes.data(), bytes.size()));
  // 5000 / 4096 + 1 = 2 increments. After the next write the end is 9095, which gives 3 increments
  // or 12288.
  EXPECT_EQ(8192u, memory.capacity());
  std::string more(4095, 'b');
  EXPECT_EQ(4095, memory.write(more.data(), more.size()));
  EXPECT_EQ(12288u, memory.capacity());
  EXPECT_EQ(9095, memory.size());
  // Exactly reaching the capacity grows too.
  MemoryStream exact;
  ASSERT_TRUE(exact.openTemp(4096));
  std::string full(4096, 'c');
  EXPECT_EQ(4096, exact.write(full.data(), full.size()));
  EXPECT_EQ(8192u, exact.capacity());

  MemoryStream small;
  ASSERT_TRUE(small.openTemp(4096));
  EXPECT_EQ(3, small.puts("abc"));
  // 3 - 5 would be -2 and is clamped to 0; the seek to 10 below is clamped to the size, 3.
  EXPECT_EQ(0, small.seek(-5, SEEK_END));
  EXPECT_EQ(3, small.seek(10, SEEK_SET));
  EXPECT_EQ(0, small.seek(0, SEEK_SET));
  std::string line;
  ASSERT_TRUE(small.readLine(&line, 100, true));
  EXPECT_EQ("abc", line);
  EXPECT_TRUE(small.cut(1));
  EXPECT_EQ(1, small.size());
  // The position stood at 3 after the line was read and is pulled back to the new size.
  EXPECT_EQ(1, small.tell());
  EXPECT_EQ("a", small.contents());
  small.release();
  EXPECT_EQ(0u, small.capacity());
  EXPECT_EQ(0, small.size());
  EXPECT_EQ("", small.contents());
  EXPECT_EQ(-1, small.getChar());
}

// Reads the whole stream back from the start.
std::string readBack(MemoryStream* stream) {
  std::string all;
  EXPECT_EQ(0, stream->seek(0, SEEK_SET));
  char chunk[1000];
  for (;;) {
    ssize_t got = stream->read(chunk, sizeof chunk);
    // An error ends the loop like the end of the data does, so it shows up as a text that is too
    // short in the caller's comparison.
    if (got <= 0) break;
    all.append(chunk, static_cast<std::size_t>(got));
  }
  return all;
}

TEST(MemoryStreamTest, SpillsIntoAnUnlinkedFileBeyondItsSpillSize) {
  TempDir dir;
  // A directory of its own lets the test see whether the temporary file leaves a name behind.
  setenv("TMPDIR", dir.path().c_str(), 1);
  MemoryStream memory;
  ASSERT_TRUE(memory.openTemp(4096, 10000));
  const std::string first(9000, 'a');
  EXPECT_EQ(9000, memory.write(first.data(), first.size()));
  EXPECT_FALSE(memory.isSpilled()) << "at most the spill size stays in memory";
  std::string second("b\0c", 3);
  second += std::string(5000, 'd');
  // The end would be 9000 + 5003 = 14003, beyond 10000, so the first 9000 bytes are moved to the
  // file before these are written after them.
  EXPECT_EQ(5003, memory.write(second.data(), second.size()));
  EXPECT_TRUE(memory.isSpilled());
  EXPECT_EQ(0u, memory.capacity()) << "the block is given up";
  EXPECT_EQ(14003, memory.size());
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path(), ignored))
      << "the temporary file has no name";
  EXPECT_EQ(first + second, readBack(&memory));
  // Overwriting from the start, as a reused receive buffer does.
  EXPECT_EQ(0, memory.seek(0, SEEK_SET));
  EXPECT_EQ(3, memory.write("xyz", 3));
  EXPECT_EQ("xyz" + first.substr(3) + second, readBack(&memory));
  // Cut to 0, the stream is back in memory.
  EXPECT_TRUE(memory.cut(0));
  EXPECT_FALSE(memory.isSpilled());
  EXPECT_EQ(3, memory.puts("new"));
  // contents may be asked for only when the stream is not spilled, which the cut has ensured.
  EXPECT_EQ("new", memory.contents());
  unsetenv("TMPDIR");
}

TEST(MemoryStreamTest, FailsAWriteWhenTheSpillFileCannotBeCreated) {
  setenv("TMPDIR", "/nonexistent-kelpie-dir", 1);
  MemoryStream memory;
  ASSERT_TRUE(memory.openTemp(4096, 100));
  EXPECT_EQ(50, memory.write(std::string(50, 'a').data(), 50));
  // Cleared so that the ENOENT below can only come from this write.
  errno = 0;
  // 50 + 100 passes the spill size of 100, and the spill fails before any byte is copied, so the
  // first 50 stay intact in memory.
  EXPECT_EQ(-1, memory.write(std::string(100, 'b').data(), 100));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(50, memory.size()) << "nothing of the failed write counts";
  unsetenv("TMPDIR");
}

TEST(FileStreamWrite, CountsWhatReachedTheFileWhenAWriteFailsPartway) {
  TempDir dir;
  struct Case {
    const char* name;
    bool binary;
    std::string bytes;
    long reached;  // position after the failed write
  };
  // The text case becomes 14 bytes on disk, of which 10 get out: "abcd" takes 4, its LF 2 and
  // "efg" 3. The 1 byte left is too little for the next CR LF, so 4 + 1 + 3 = 8 of the caller's
  // bytes count.
  const Case cases[] = {
      {"binary", true, std::string(20, 'b'), 10},
      // On disk "abcd\r\nefg\r" fits; the LF after "efg" did not get
      // out whole, so it does not count.
      {"text", false, "abcd\nefg\nhij", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileStream stream;
    ASSERT_TRUE(stream.open(dir.file(c.name).c_str(), FileStream::kWrite,
                            c.binary, true));
    // The file may grow to 10 bytes; a longer write gets cut there.
    rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again.
    small.rlim_cur = 10;
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error instead.
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    ssize_t written = stream.write(c.bytes.data(), c.bytes.size());
    // Restored before anything is checked, so that the limit cannot cut output the test run itself
    // writes to a file.
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(-1, written);
    EXPECT_EQ(c.reached, stream.tell());
    // truncate shortens the file only when the length is below the known size, so a size that
    // missed the partial write would leave the bytes on disk.
    EXPECT_EQ(c.reached, stream.size());
    // Cutting the failed piece away must really shorten the file.
    EXPECT_TRUE(stream.truncate(2));
    stream.close();
    EXPECT_EQ(2u, dir.read(c.name).size());
  }
}

namespace {

// Counts the reads that reach the file.
class CountingStream : public FileStream {
 public:
  int reads = 0;

 protected:
  // Refills and direct reads both come through this virtual call, so a seek served from the buffer
  // leaves the count unchanged.
  ssize_t rawRead(void* buffer, std::size_t count) override {
    ++reads;
    return FileStream::rawRead(buffer, count);
  }
};

}  // namespace

TEST(FileStreamSeek, MovesWithinTheReadAheadOfABinaryReadStream) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += "line " + std::to_string(i) + "\n";
  dir.write("f", bytes);  // larger than the buffer
  CountingStream stream;
  ASSERT_TRUE(
      stream.open(dir.file("f").c_str(), FileStream::kRead, true, false));
  std::string line;
  ASSERT_TRUE(stream.readLine(&line, 100, false));
  ASSERT_TRUE(stream.readLine(&line, 100, false));
  EXPECT_EQ("line 1\n", line);
  // The first line filled the buffer, so the short moves that follow need no further read.
  const int readsBefore = stream.reads;
  // Back, forward and to the same place: served from the buffer.
  EXPECT_EQ(7, stream.seek(7, SEEK_SET));
  ASSERT_TRUE(stream.readLine(&line, 100, false));
  EXPECT_EQ("line 1\n", line);
  EXPECT_EQ(21, stream.seek(7, SEEK_CUR));
  ASSERT_TRUE(stream.readLine(&line, 100, false));
  EXPECT_EQ("line 3\n", line);
  EXPECT_EQ(0, stream.seek(-28, SEEK_CUR));
  EXPECT_EQ('l', stream.getChar());
  EXPECT_EQ(readsBefore, stream.reads);
  // Beyond the buffer: read from the file at the right place.
  const long far = static_cast<long>(bytes.find("line 19999\n"));
  EXPECT_EQ(far, stream.seek(far, SEEK_SET));
  ASSERT_TRUE(stream.readLine(&line, 100, false));
  EXPECT_EQ("line 19999\n", line);
  EXPECT_GT(stream.reads, readsBefore);
  // Running into the end sets the end mark, which the seek below has to clear.
  EXPECT_EQ(-1, stream.getChar());
  // A seek after the end was reached reads again: the file may have grown.
  dir.write("f", bytes + "grown\n");
  // The target is the position the reader already has, at the very end of the buffered range. That
  // still counts as within the buffer, and clearing the end mark there is what lets the next
  // readLine ask the system again.
  EXPECT_EQ(static_cast<long>(bytes.size()),
            stream.seek(static_cast<long>(bytes.size()), SEEK_SET));
  ASSERT_TRUE(stream.readLine(&line, 100, false));
  EXPECT_EQ("grown\n", line);
}
