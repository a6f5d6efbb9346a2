#include "run/run_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/line_socket.h"

namespace {

// The run and the line channel share one abort flag: stopRun is seen by
// both, and so is an abort that came through the line channel alone. In a
// child process, since the flag is never cleared.
TEST(RunControl, OneAbortFlagForRunAndConnections) {
  const auto childSees = [](void (*abort)()) {
    const pid_t child = fork();
    if (child == 0) {
      int faults = isRunAborted() || LineSocket::isAborted() ? 1 : 0;
      abort();
      if (!isRunAborted()) faults |= 2;
      if (!LineSocket::isAborted()) faults |= 4;
      _exit(faults);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
      return -1;
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(0, childSees(stopRun));
  EXPECT_EQ(0, childSees(LineSocket::abortAll));
}

TEST(RunControl, ClaimsProcessEndOnce) {
  EXPECT_TRUE(claimProcessEnd());
  EXPECT_FALSE(claimProcessEnd());
}

int writerCalls = 0;
int flushCalls = 0;
void countingWriter(const PacketFlush& flushPacket) {
  ++writerCalls;
  if (flushPacket()) ++flushCalls;
}

TEST(RunControl, RunsTheRegisteredNewsrcWriterWithTheFlush) {
  const PacketFlush flush = [] { return true; };
  EXPECT_FALSE(runNewsrcWriter(flush));
  setNewsrcWriter(countingWriter);
  EXPECT_TRUE(runNewsrcWriter(flush));
  EXPECT_EQ(1, writerCalls);
  EXPECT_EQ(1, flushCalls);
  setNewsrcWriter(nullptr);
  EXPECT_FALSE(runNewsrcWriter(flush));
  EXPECT_EQ(1, writerCalls);
}

}  // namespace
