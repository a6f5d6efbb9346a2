#include "reply/pipe_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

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

TEST(PipeCommand, TheWatchdogSeesTheCommandRun) {
  TestReport log;
  OneMessage reply(10);
  const std::string ready = reply.dir.file("ready");
  const std::string go = reply.dir.file("go");
  ASSERT_EQ(0, ::mkfifo(ready.c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
  // The command says it runs, then waits until the test has looked.
  const std::string command =
      "cat >/dev/null; echo >'" + ready + "'; read x <'" + go + "'";
  bool isSent = false;
  std::thread feeder(
      [&] { isSent = pipeToCommand(&reply.file, 10, command, 60); });
  {
    std::ifstream readyEnd(ready);  // opens once the command writes
    // Read what it wrote before closing: a reader gone too early would end
    // the command's echo with SIGPIPE, and it would never read "go".
    char mark = 0;
    EXPECT_TRUE(readyEnd.get(mark));
    EXPECT_TRUE(isLocalCommandRunning());
  }
  { std::ofstream(go) << "\n"; }
  feeder.join();
  EXPECT_TRUE(isSent) << log.log();
  EXPECT_FALSE(isLocalCommandRunning());
}

}  // namespace
