/*
 * Checks the input copy and the appends made from it, using real files in temporary directories.
 * makeCopy() prepares the message as an InputCopy; the tests then compare the bytes that reach a
 * file or standard output. Failures are provoked with a missing directory, symbolic links, a
 * device and a file size limit, and the tests then check that existing files are unchanged and no
 * new ones remain.
 */
#include "tools/replyadd/entry_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/file_names.h"
#include "base/file_stream.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/replyadd/input_copy.h"

namespace {

// A copy of input read as replyadd reads it (text mode).
void makeCopy(const TempDir& dir, const std::string& input, InputCopy* copy,
              const char* echoName = nullptr) {
  // The ASSERT macros need a void function and leave only this helper, so the copy is handed back
  // through a pointer.
  dir.write("input", input);
  FileStream stream;
  ASSERT_TRUE(
      stream.open(dir.file("input").c_str(), FileStream::kRead, true, false));
  ASSERT_TRUE(copy->create(dir.path()));
  ASSERT_TRUE(copy->fill(&stream, echoName));
}

TEST(InputCopy, CopiesEveryByteWithTextLineEnds) {
  struct Case {
    std::string input;
    std::string copied;
  };
  // A CR LF pair split between two reads of 4096 bytes.
  const std::string split = std::string(4095, 'p') + "\r\nq";
  // In the split case 4095 letters and the CR fill the first 4096 bytes, so fill() must hold the
  // CR back until it sees the LF. The explicit length 5 keeps the bytes after the NUL, and 10000
  // bytes take copyTo() three chunks: 4096, 4096 and 1808.
  const Case cases[] = {
      {"Subject: x\r\n\r\nbody\r\n", "Subject: x\n\nbody\n"},
      {"a\rb\n", "a\rb\n"},  // a lone CR stays
      {"a\r", "a\r"},        // also at the very end
      {split, std::string(4095, 'p') + "\nq"},
      // Ctrl-Z is no end mark here, not even as the last byte.
      {std::string("one\n\x1atwo\n"), std::string("one\n\x1atwo\n")},
      {std::string("\x1a"), std::string("\x1a")},
      {std::string("a\0b\xff\n", 5), std::string("a\0b\xff\n", 5)},
      {"", ""},
      {std::string(10000, 'x'), std::string(10000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    TempDir dir;
    InputCopy copy;
    makeCopy(dir, c.input, &copy);
    EXPECT_EQ(static_cast<std::int64_t>(c.copied.size()), copy.length());
    int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(out, 0);
    EXPECT_TRUE(copy.copyTo(out));
    ::close(out);
    EXPECT_EQ(c.copied, dir.read("out"));
  }
}

TEST(InputCopy, EchoesEveryLineAfterTheName) {
  TempDir dir;
  InputCopy copy;
  OutputCapture out(1);
  makeCopy(dir, "l1\r\nl2\n\nlast", &copy, "ra");
  // The input has no line end after "last"; the final newline comes from endEcho() and belongs to
  // the echo alone.
  EXPECT_EQ("ra: l1\nra: l2\nra: \nra: last\n", out.text());
}

TEST(EntryWriter, SeparatorsFrameTheMessage) {
  EXPECT_EQ("#! rnews 1234\n", entrySeparator('u', 1234));
  // The length argument is needed because the literal starts with NUL bytes, which would otherwise
  // end the string at once.
  EXPECT_EQ(std::string("\0\0\0\x0a", 4), entrySeparator('b', 10));
  EXPECT_EQ("\x01\x02\x03\x04", entrySeparator('B', 0x01020304));
  EXPECT_EQ("\xff\xff\xff\xff", entrySeparator('B', kMaxFrameLength));
}

TEST(EntryWriter, AppendsEntriesBehindWhatIsThere) {
  TempDir dir;
  InputCopy copy;
  makeCopy(dir, "From: a\r\n\r\nhi\r\n", &copy);
  ASSERT_EQ(AppendStatus::Ok, appendEntry(dir.file("MAIL.msg"), 'b', copy));
  // The same copy can be appended again because copyTo() reads with pread from offset 0 and moves
  // no file position.
  ASSERT_EQ(AppendStatus::Ok, appendEntry(dir.file("MAIL.msg"), 'b', copy));
  // The line ends shrink to LF before the length is taken: 7 + 1 + 1 + 2 + 1 = 12 bytes, hence
  // 0x0c here and "12" in the rnews line below.
  const std::string entry = std::string("\0\0\0\x0c", 4) + "From: a\n\nhi\n";
  EXPECT_EQ(entry + entry, dir.read("MAIL.msg"));
  dir.write("NEWS.msg", "#! rnews 2\nab");
  ASSERT_EQ(AppendStatus::Ok, appendEntry(dir.file("NEWS.msg"), 'u', copy));
  EXPECT_EQ("#! rnews 2\nab#! rnews 12\nFrom: a\n\nhi\n", dir.read("NEWS.msg"));
  ASSERT_EQ(AppendStatus::Ok,
            appendText(dir.file("replies"), "NEWS\tnews\tu\n"));
  EXPECT_EQ("NEWS\tnews\tu\n", dir.read("replies"));
}

TEST(EntryWriter, ReportsFilesThatCannotBeOpenedOrWritten) {
  TempDir dir;
  InputCopy copy;
  makeCopy(dir, "x\n", &copy);
  EXPECT_EQ(AppendStatus::CannotOpen,
            appendEntry(dir.file("none/NEWS.msg"), 'B', copy));
  // A link planted in the packet, dangling or not, or a device is never
  // written to.
  dir.write("victim", "mine");
  // Relative link targets resolve in the link's own directory, so this one reaches the victim file
  // above. "gone" does not exist, and a creating open that followed its link would make it.
  std::filesystem::create_symlink("victim", dir.file("NEWS.msg"));
  std::filesystem::create_symlink("gone", dir.file("replies"));
  EXPECT_EQ(AppendStatus::CannotOpen,
            appendEntry(dir.file("NEWS.msg"), 'B', copy));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(AppendStatus::CannotOpen,
            appendText(dir.file("replies"), "NEWS\tnews\tB\n"));
  EXPECT_EQ(AppendStatus::CannotOpen, appendText("/dev/full", "line\n"));
  EXPECT_EQ(kNotRegularFile, errno);
  EXPECT_EQ("mine", dir.read("victim"));
  EXPECT_FALSE(dir.exists("gone"));
}

// In a child process, since the file size limit is the whole process's.
int appendUnderSizeLimit(const TempDir& dir, const InputCopy& copy) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond 20 bytes fails instead of killing the child. old.msg
    // has 10 bytes and gets a 4-byte separator, so 6 message bytes fit; new.msg gets a 13-byte
    // separator and 7 message bytes. Both appends thus fail after a partial write that must be
    // undone.
    struct rlimit limit = {20, 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    AppendStatus old = appendEntry(dir.file("old.msg"), 'B', copy);
    AppendStatus fresh = appendEntry(dir.file("new.msg"), 'u', copy);
    ::_exit(old == AppendStatus::CannotWrite &&
                    fresh == AppendStatus::CannotWrite
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which the caller's comparison with 0 also rejects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EntryWriter, FailedAppendLeavesTheFileAsItWas) {
  TempDir dir;
  InputCopy copy;
  makeCopy(dir, std::string(100, 'm'), &copy);
  dir.write("old.msg", "0123456789");
  EXPECT_EQ(0, appendUnderSizeLimit(dir, copy));
  EXPECT_EQ("0123456789", dir.read("old.msg"));
  EXPECT_FALSE(dir.exists("new.msg"));
}

}  // namespace
