#include "run/run_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/line_socket.h"

namespace {

// Bits of the child's exit status: what it found wrong.
constexpr int kBlocked = 1;   // a termination signal is still blocked
constexpr int kIgnored = 2;   // SIGPIPE or SIGUSR1 is still ignored
constexpr int kNotReset = 4;  // a termination signal has no default action

int signalStateFaults() {
  int faults = 0;
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) {
    if (sigismember(&mask, signal)) faults |= kBlocked;
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    if (action.sa_handler != SIG_DFL) faults |= kNotReset;
  }
  for (int signal : {SIGPIPE, SIGUSR1}) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    if (action.sa_handler == SIG_IGN) faults |= kIgnored;
  }
  return faults;
}

// In a child process (the test process keeps its own signal state): sets up
// kelpie's signal state (termination signals blocked, SIGPIPE and SIGUSR1
// ignored), optionally resets it as before an exec, and returns the faults
// the child found.
int childFaults(bool resets) {
  const pid_t child = fork();
  if (child == 0) {
    const sigset_t set = terminationSignalSet();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    if (resets) resetSignalsForChild();
    _exit(signalStateFaults());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

TEST(RunControl, ChildGetsDefaultSignalsBack) {
  // kelpie itself blocks the termination signals and ignores SIGPIPE and
  // SIGUSR1; a child it starts would inherit that across exec.
  EXPECT_EQ(kBlocked | kIgnored, childFaults(/*resets=*/false));
  EXPECT_EQ(0, childFaults(/*resets=*/true));
}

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
void countingWriter() { ++writerCalls; }

TEST(RunControl, RunsTheRegisteredNewsrcWriter) {
  EXPECT_FALSE(runNewsrcWriter());
  setNewsrcWriter(countingWriter);
  EXPECT_TRUE(runNewsrcWriter());
  EXPECT_EQ(1, writerCalls);
  setNewsrcWriter(nullptr);
  EXPECT_FALSE(runNewsrcWriter());
  EXPECT_EQ(1, writerCalls);
}

}  // namespace
