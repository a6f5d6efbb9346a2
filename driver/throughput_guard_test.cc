#include "driver/throughput_guard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/output_capture.h"

namespace {

struct GuardRun {
  std::vector<std::string> lines;  // "<tick>: <line>"
  GuardVerdict verdict = GuardVerdict::Continue;
  int endTick = 0;  // the tick of the verdict, 0 if the run went on
};

// Ticks a monitor for up to maxTicks seconds; totalAt(t) is the byte total
// after t seconds.
GuardRun runMonitor(long limit,
                    const std::function<unsigned long(int)>& totalAt,
                    int maxTicks = 2000) {
  ThroughputMonitor monitor(limit);
  GuardRun run;
  std::string line;
  for (int tick = 1; tick <= maxTicks; ++tick) {
    run.verdict = monitor.tick(totalAt(tick), &line);
    if (!line.empty()) run.lines.push_back(std::to_string(tick) + ": " + line);
    if (run.verdict != GuardVerdict::Continue) {
      run.endTick = tick;
      break;
    }
  }
  return run;
}

unsigned long steady(int tick, unsigned long perSecond) {
  return static_cast<unsigned long>(tick) * perSecond;
}

TEST(ThroughputMonitor, ALocalCommandIsProgress) {
  // Five mails through a MAILER of 30 s each, nothing on the network: the
  // run goes on; once the commands are over, the usual rules hold again.
  ThroughputMonitor monitor(0);
  std::string line;
  for (int tick = 1; tick <= 150; ++tick) {
    ASSERT_EQ(GuardVerdict::Continue, monitor.tick(0, &line, tick % 30 != 0));
  }
  int tick = 0;
  GuardVerdict verdict = GuardVerdict::Continue;
  while (verdict == GuardVerdict::Continue && tick < 200) {
    verdict = monitor.tick(0, &line, false);
    ++tick;
  }
  EXPECT_EQ(GuardVerdict::CannotConnect, verdict);
  EXPECT_EQ(96, tick);  // 5 seconds between the commands counted already

  // A slow command in the middle of a stalled transfer gives the rate check
  // all its windows again.
  ThroughputMonitor stalled(1000);
  for (int t = 1; t <= 60; ++t) (void)stalled.tick(500UL * t, &line);
  EXPECT_LT(stalled.failsLeft(), kFailWindows);
  (void)stalled.tick(30000, &line, true);
  EXPECT_EQ(kFailWindows, stalled.failsLeft());
}

TEST(ThroughputMonitor, EndsRunsThatMoveTooLittle) {
  struct Case {
    const char* name;
    long limit;
    std::function<unsigned long(int)> totalAt;
    GuardVerdict verdict;
    int endTick;
  };
  const Case cases[] = {
      // Nothing ever moves: no window starts, "cannot connect" after 100 s.
      {"silent, -T 0", 0, [](int) { return 0UL; }, GuardVerdict::CannotConnect,
       101},
      {"silent, -T -1", -1, [](int) { return 0UL; },
       GuardVerdict::CannotConnect, 101},
      // 99 bytes are still "cannot connect", independently of -T -1.
      {"99 bytes, -T -1", -1, [](int) { return 99UL; },
       GuardVerdict::CannotConnect, 101},
      {"100 bytes, -T -1", -1, [](int) { return 100UL; },
       GuardVerdict::Continue, 0},
      // A greeting, then silence: the first window is fast, the seven after
      // it are empty.
      {"stalled, -T 0", 0, [](int t) { return t < 3 ? 0UL : 200UL; },
       GuardVerdict::TooSlow, 82},
      // Steady flow below and above a positive limit.
      {"500 B/s, -T 1000", 1000, [](int t) { return steady(t, 500); },
       GuardVerdict::TooSlow, 70},
      {"1000 B/s, -T 1000 (equal is slow)", 1000,
       [](int t) { return steady(t, 1000); }, GuardVerdict::TooSlow, 70},
      {"1001 B/s, -T 1000", 1000, [](int t) { return steady(t, 1001); },
       GuardVerdict::Continue, 0},
      {"1500 B/s, -T 1000", 1000, [](int t) { return steady(t, 1500); },
       GuardVerdict::Continue, 0},
      // -T -1: no rate check at all.
      {"stalled, -T -1", -1, [](int t) { return t < 3 ? 0UL : 200UL; },
       GuardVerdict::Continue, 0},
      // Below -1 the limit is its absolute value.
      {"500 B/s, -T -1000", -1000, [](int t) { return steady(t, 500); },
       GuardVerdict::TooSlow, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardRun run = runMonitor(c.limit, c.totalAt);
    EXPECT_EQ(static_cast<int>(c.verdict), static_cast<int>(run.verdict));
    EXPECT_EQ(c.endTick, run.endTick);
  }
}

TEST(ThroughputMonitor, LogsTheReasonForTheSignal) {
  GuardRun run = runMonitor(-1, [](int) { return 0UL; });
  ASSERT_EQ(1u, run.lines.size());
  EXPECT_EQ("101: \n\ncannot connect -> signal 2 generated\n", run.lines[0]);

  run = runMonitor(1000, [](int t) { return steady(t, 500); });
  ASSERT_EQ(1u, run.lines.size());
  EXPECT_EQ(
      "70: \n\nthroughput lower/equal than 1000 bytes/s -> signal 2 "
      "generated\n",
      run.lines[0]);
}

TEST(ThroughputMonitor, ReportsEveryWindowBelowMinusOne) {
  const GuardRun run = runMonitor(-1000, [](int t) { return steady(t, 500); });
  const std::vector<std::string> expected = {
      "10: throughput: 500 bytes/s, 5 fail samples left\n",
      "20: throughput: 500 bytes/s, 4 fail samples left\n",
      "30: throughput: 500 bytes/s, 3 fail samples left\n",
      "40: throughput: 500 bytes/s, 2 fail samples left\n",
      "50: throughput: 500 bytes/s, 1 fail sample left\n",
      "60: throughput: 500 bytes/s, 0 fail samples left\n",
      "70: \n\nthroughput lower/equal than 1000 bytes/s -> signal 2 "
      "generated\n",
  };
  EXPECT_EQ(expected, run.lines);
}

TEST(ThroughputMonitor, FastWindowGivesBackAllFails) {
  // Two slow windows, a fast one, then slow again.
  const auto totalAt = [](int t) {
    if (t <= 20) return steady(t, 100);
    if (t <= 30) return 2000UL + steady(t - 20, 5000);
    return 52000UL + steady(t - 30, 100);
  };
  const GuardRun run = runMonitor(-1000, totalAt, 40);
  const std::vector<std::string> expected = {
      "10: throughput: 100 bytes/s, 5 fail samples left\n",
      "20: throughput: 100 bytes/s, 4 fail samples left\n",
      "30: throughput: 5000 bytes/s, 6 fail samples left\n",
      "40: throughput: 100 bytes/s, 5 fail samples left\n",
  };
  EXPECT_EQ(expected, run.lines);
}

TEST(ThroughputMonitor, StartsFirstWindowWithFirstByte) {
  // Five silent seconds, then 100 bytes a second: the window ends ten
  // seconds after the first byte, and its rate counts those ten seconds.
  const GuardRun run = runMonitor(
      -2, [](int t) { return t <= 5 ? 0UL : steady(t - 5, 100); }, 25);
  const std::vector<std::string> expected = {
      "15: throughput: 100 bytes/s, 6 fail samples left\n",
      "25: throughput: 100 bytes/s, 6 fail samples left\n",
  };
  EXPECT_EQ(expected, run.lines);
}

}  // namespace

namespace {

volatile sig_atomic_t interruptsSeen = 0;

void countInterrupt(int) { interruptsSeen = interruptsSeen + 1; }

// The guard thread itself, with a sampling interval of 1 ms: nothing moves
// in this test process, so after 101 samples it interrupts its process.
TEST(ThroughputGuard, InterruptsItsProcessWhenNothingConnects) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = countInterrupt;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGINT, &action, &previous));
  interruptsSeen = 0;

  OutputCapture capturedStdout(1);
  ThroughputGuard guard;
  guard.start(-1, /*sampleMs=*/1);
  for (int waited = 0; interruptsSeen == 0 && waited < 10000; waited += 5)
    sleepMilliseconds(5);
  guard.stop();
  const std::string console = capturedStdout.text();
  sigaction(SIGINT, &previous, nullptr);

  EXPECT_EQ(1, interruptsSeen);
  // Without an installed report the log line still reaches the console.
  EXPECT_EQ("\n\ncannot connect -> signal 2 generated\n", console);
}

TEST(ThroughputGuard, StopsAtOnce) {
  ThroughputGuard guard;
  guard.start(0);  // one-second samples: stop() must not wait for them
  const auto before = std::chrono::steady_clock::now();
  guard.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(500));
}

}  // namespace
