#include "driver/signal_handling.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
// kelpie's signal state, optionally resets it as before an exec, and
// returns the faults the child found.
int childFaults(bool resets) {
  const pid_t child = fork();
  if (child == 0) {
    blockTerminationSignals();
    if (resets) resetSignalsForChild();
    _exit(signalStateFaults());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

TEST(SignalHandling, ChildGetsDefaultSignalsBack) {
  // kelpie itself blocks the termination signals and ignores SIGPIPE and
  // SIGUSR1; a child it starts would inherit that across exec.
  EXPECT_EQ(kBlocked | kIgnored, childFaults(/*resets=*/false));
  EXPECT_EQ(0, childFaults(/*resets=*/true));
}

TEST(SignalHandling, RetriesARefusedStartOnlySoOften) {
  struct Case {
    const char* name;
    int refusals;  // EAGAIN answers before the final one
    int final;     // the answer after them
    int result;
    int calls;
  };
  const Case cases[] = {
      {"starts at once", 0, 0, 0, 1},
      {"starts after two refusals", 2, 0, 0, 3},
      {"other failure ends the tries", 1, EINVAL, EINVAL, 2},
      // A shortage that does not pass gives up instead of hanging.
      {"always refused", 1000, 0, EAGAIN, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const int result = retryRefusedStart(
        [&] { return calls++ < c.refusals ? EAGAIN : c.final; },
        /*attempts=*/5, /*pauseMs=*/0);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.calls, calls);
  }
}

}  // namespace
