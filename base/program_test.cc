/*
 * Checks the path-to-name rule against a table of separators and extensions, and the filling of
 * closed descriptors in a child process whose exit code tells the outcome.
 */
#include "base/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(BaseNameOf, TakesTheWordAfterTheLastSeparator) {
  struct Case {
    const char* path;
    bool dropExtension;
    const char* name;
  };
  // Both separators count alike: the path with mixed ones is cut behind its backslash to "c.d.e",
  // then loses only the final ".e".
  const Case cases[] = {
      {"./build/kelpie", false, "kelpie"},
      {"C:\\yarn\\bin\\replyadd.exe", true, "replyadd"},
      {"dir/replyadd.exe", false, "replyadd.exe"},
      {"kelpie", true, "kelpie"},
      {".hidden", true, ".hidden"},
      {"a/b\\c.d.e", true, "c.d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.name, baseNameOf(c.path, c.dropExtension));
  }
}

// Run in a child process: the test closes standard output.
TEST(ReserveStandardDescriptorsDeathTest, FillsClosedConsoleNumbers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means a closed number stayed closed, 3 that the next open failed or still got a
  // number below 3.
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(2);
        reserveStandardDescriptors();
        if (::fcntl(0, F_GETFD) == -1 || ::fcntl(2, F_GETFD) == -1) _exit(2);
        // The next file opened does not become standard output or error.
        int fd = ::open("/dev/null", O_RDONLY);
        _exit(fd > 2 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
