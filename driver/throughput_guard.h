#pragma once
// The watchdog of a run: once a second it samples the process-wide byte
// counters, and when nothing gets through for too long it sends the
// interrupt signal to its own process, which the signal handling turns into
// an orderly end of the run.
//
// Rules (total = bytes received + bytes sent by every connection so far):
//   - fewer than kConnectMinBytes after more than kConnectSeconds: "cannot
//     connect", whatever -T says;
//   - no window starts before the first byte has moved; a window is
//     kWindowSeconds long and its rate is its bytes per second;
//   - a window with a rate above |-T| (or any window with -T -1) gives back
//     all kFailWindows; a slow window uses one up, and the slow window after
//     the last one ends the run;
//   - -T below -1 reports the rate of every window;
//   - a second in which a MAILER or POSTER command runs is progress (the
//     command works on a message, however few bytes move): it counts
//     towards neither rule, and a window that it interrupts starts again.

#include <atomic>
#include <string>

#include "base/mutex.h"
#include "base/thread.h"

// A run that moved fewer than kConnectMinBytes bytes after more than
// kConnectSeconds seconds is interrupted.
inline constexpr unsigned long kConnectMinBytes = 100;
inline constexpr int kConnectSeconds = 100;
// The rate is judged over windows of this many seconds.
inline constexpr int kWindowSeconds = 10;
// Slow windows in a row that are tolerated: the next one interrupts.
inline constexpr int kFailWindows = 6;
// -T with this value turns the rate check off.
inline constexpr long kNoRateCheck = -1;
// The signal the guard sends to its own process (the interrupt).
inline constexpr int kGuardSignal = 2;

// What a tick decides: go on, or interrupt the run because no connection
// came about or the transfer stayed too slow.
// clang-format off
enum class [[nodiscard]] GuardVerdict { Continue, CannotConnect, TooSlow };
// clang-format on

// The guard's rules without its clock: one tick() per second with the
// current byte total. Plain state, one thread.
class ThroughputMonitor {
 public:
  explicit ThroughputMonitor(long throughputLimit)
      : throughputLimit_(throughputLimit) {}

  // One second has passed and total bytes have moved so far; isLocalWork
  // says a local command was running (then the second is progress). *logLine
  // gets the text to log (echoed), or stays empty. Continue, or the reason
  // to interrupt the run; after that verdict the monitor is not ticked
  // again.
  GuardVerdict tick(unsigned long total, std::string* logLine,
                    bool isLocalWork = false);

  int failsLeft() const { return failsLeft_; }

 private:
  const long throughputLimit_;
  int ticks_ = 0;
  unsigned long previousTotal_ = 0;
  int samples_ = 0;
  int failsLeft_ = kFailWindows;
};

// The watchdog thread. start() on the main thread after the start log;
// stop() wakes it so it ends at once once the run's abort flag is set, and
// the destructor joins it.
class ThroughputGuard {
 public:
  ThroughputGuard() = default;
  ~ThroughputGuard() { stop(); }
  ThroughputGuard(const ThroughputGuard&) = delete;
  ThroughputGuard& operator=(const ThroughputGuard&) = delete;

  // The guard samples once a second.
  static constexpr int kSampleMs = 1000;

  // Starts the thread with the -T value, sampling every sampleMs (tests
  // shorten it). It ends by itself when it sees the abort flag
  // (isRunAborted) after a pause, or after it sent its signal.
  void start(long throughputLimit, int sampleMs = kSampleMs);
  // Wakes the thread (it ends if the run is aborted) and joins it.
  void stop();

 private:
  void run(long throughputLimit, int sampleMs);

  Event wake_;
  std::atomic<bool> isStopping_{false};
  Thread thread_;
};
