#include "reply/pipe_command.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file_stream.h"
#include "run/run_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_report.h"

namespace {

// A reply file holding one message of size bytes after a 3-byte prefix.
struct OneMessage {
  explicit OneMessage(std::size_t size) {
    dir.write("M.MSG", "pre" + std::string(size, 'x'));
    EXPECT_TRUE(
        file.open(dir.file("M.MSG").c_str(), FileStream::kRead, true, false));
    EXPECT_EQ(3, file.seek(3, 0));
  }
  TempDir dir;
  FileStream file;
};

TEST(PipeCommand, ACommandOverItsLimitIsEndedAndTheMessageStays) {
  // One that never ends, one that never reads (the pipe fills up first),
  // and one that ends in time.
  struct Case {
    const char* command;
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"cat >/dev/null; exec sleep 60", 10, false},
      {"exec sleep 60", 1 << 20, false},
      {"cat >/dev/null", 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TestReport log;
    OneMessage reply(c.size);
    const long length = static_cast<long>(c.size);
    EXPECT_EQ(c.ok, pipeToCommand(&reply.file, length, c.command, 1));
    EXPECT_EQ(3 + length, reply.file.tell());
    EXPECT_FALSE(isLocalCommandRunning());
    const std::string line = std::string("reply command ") + c.command +
                             " did not finish within 1 seconds\n";
    EXPECT_EQ(!c.ok, log.log().find(line) != std::string::npos) << log.log();
  }
}

}  // namespace
