/*
 * Checks when held progress reaches the descriptors and in what order relative to other output.
 * The fixture points descriptors 1 and 2 at one temporary file before each test and puts the real
 * ones back afterwards. The tests read that file between steps, so an empty result means that the
 * text is still held.
 */
#include "base/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Sends standard output and standard error into one file, appending, so
// the file shows the order of the writes on both. Progress is held while
// the fixture lives.
class HeldProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd =
        ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ASSERT_GE(::dup2(fd, 1), 0);
    ASSERT_GE(::dup2(fd, 2), 0);
    ::close(fd);
    setConsoleHoldsProgress(true);
  }
  void TearDown() override {
    // Turning holding off writes any leftovers, so it must come before descriptor 1 is restored;
    // otherwise they would land on the real standard output.
    setConsoleHoldsProgress(false);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
  }
  std::string output() const { return dir_.read("out"); }

  TempDir dir_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

TEST_F(HeldProgressTest, WaitsForFlushThenComesOnceInOrder) {
  printProgressToConsole("\r%d%%", 42);
  printProgressToConsole("(%05ldk)\b\b\b\b\b\b\b\b", 7L);
  EXPECT_EQ("", output());
  EXPECT_TRUE(flushConsole());
  EXPECT_TRUE(flushConsole());  // nothing left to write twice
  EXPECT_EQ("\r42%(00007k)\b\b\b\b\b\b\b\b", output());
}

TEST_F(HeldProgressTest, GoesAheadOfEveryOtherOutput) {
  struct Case {
    const char* name;
    void (*print)();
    const char* text;
  };
  const Case cases[] = {
      {"printToConsole", [] { printToConsole("kelpie: %s\n", "one"); },
       "kelpie: one\n"},
      {"printToDescriptor 2",
       [] { printToDescriptor(2, "doPOP3: cleanUp: %s\n", "gone"); },
       "doPOP3: cleanUp: gone\n"},
      {"writeStringToDescriptor 2",
       [] { (void)writeStringToDescriptor("usage\n", 2); }, "usage\n"},
  };
  // The file is not emptied between cases, so the expected text grows: each case adds its progress
  // first, then its own output.
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printProgressToConsole("\r%d%%", 5);
    c.print();
    expected += std::string("\r5%") + c.text;
    EXPECT_EQ(expected, output());
  }
}

TEST_F(HeldProgressTest, WritesOnceTheLimitIsReached) {
  // A piece is 4096 / 4 = 1024 bytes: three make 3072, below the limit, and the fourth makes
  // exactly 4096, which already triggers the write.
  const std::string piece(kHeldProgressBytes / 4, 'p');
  for (int i = 0; i < 3; ++i) printProgressToConsole("%s", piece.c_str());
  EXPECT_EQ("", output());
  printProgressToConsole("%s", piece.c_str());  // reaches the limit
  EXPECT_EQ(kHeldProgressBytes, output().size());
}

TEST_F(HeldProgressTest, WithoutHoldingProgressGoesOutAtOnce) {
  printProgressToConsole("\r%d%%", 1);
  setConsoleHoldsProgress(false);  // writes what was held
  EXPECT_EQ("\r1%", output());
  printProgressToConsole("\r%d%%", 2);
  EXPECT_EQ("\r1%\r2%", output());
}

}  // namespace
