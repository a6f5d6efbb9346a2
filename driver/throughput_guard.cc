#include "driver/throughput_guard.h"

// The guard reads the byte counters without a lock: a slightly stale value
// only shifts a sample into the next second.

#include <signal.h>
#include <unistd.h>

#include <climits>

#include "base/format.h"
#include "base/line_socket.h"
#include "packet/report_writer.h"
#include "run/run_control.h"

namespace {

unsigned long absoluteLimit(long limit) {
  if (limit >= 0) return static_cast<unsigned long>(limit);
  // -LONG_MIN does not fit in a long, so the sum is formed unsigned: with 64 bits, (2^63 - 1) + 1
  // = 2^63.
  if (limit == LONG_MIN) return static_cast<unsigned long>(LONG_MAX) + 1UL;
  return static_cast<unsigned long>(-limit);
}

}  // namespace

GuardVerdict ThroughputMonitor::tick(unsigned long total, std::string* logLine,
                                     bool isLocalWork) {
  logLine->clear();
  if (isLocalWork) {
    // The next window starts after the command, with all its chances.
    previousTotal_ = total;
    samples_ = 0;
    failsLeft_ = kFailWindows;
    return GuardVerdict::Continue;
  }
  ++ticks_;
  if (total < kConnectMinBytes && ticks_ > kConnectSeconds) {
    *logLine = formatString("\n\ncannot connect -> signal %d generated\n",
                            kGuardSignal);
    return GuardVerdict::CannotConnect;
  }
  ++samples_;
  if (total == 0) samples_ = 0;  // no window before the first byte
  if (samples_ < kWindowSeconds) return GuardVerdict::Continue;

  const unsigned long rate =
      (total - previousTotal_) / static_cast<unsigned long>(samples_);
  const unsigned long limit = absoluteLimit(throughputLimit_);
  if (rate > limit || throughputLimit_ == kNoRateCheck) {
    failsLeft_ = kFailWindows;
  } else if (--failsLeft_ < 0) {
    *logLine = formatString(
        "\n\nthroughput lower/equal than %ld bytes/s -> signal %d generated\n",
        static_cast<long>(limit), kGuardSignal);
    return GuardVerdict::TooSlow;
  }
  if (throughputLimit_ < kNoRateCheck) {
    *logLine = formatString("throughput: %lu bytes/s, %d fail sample%s left\n",
                            rate, failsLeft_, failsLeft_ == 1 ? "" : "s");
  }
  previousTotal_ = total;
  samples_ = 0;
  return GuardVerdict::Continue;
}

void ThroughputGuard::start(long throughputLimit, int sampleMs) {
  isStopping_.store(false);
  thread_.start(
      [this, throughputLimit, sampleMs] { run(throughputLimit, sampleMs); });
}

void ThroughputGuard::stop() {
  if (!thread_.isStarted()) return;
  // Set before the wake-up, so the woken thread finds the flag and returns without another tick.
  isStopping_.store(true);
  wake_.set();
  thread_.join();
}

void ThroughputGuard::run(long throughputLimit, int sampleMs) {
  ThroughputMonitor monitor(throughputLimit);
  std::string line;
  for (;;) {
    (void)wake_.wait(sampleMs);  // woken early only to end
    if (isRunAborted() || isStopping_.load()) return;
    const unsigned long total =
        LineSocket::totalReceived() + LineSocket::totalSent();
    const GuardVerdict verdict =
        monitor.tick(total, &line, isLocalCommandRunning());
    if (!line.empty()) report().logLine(true, "%s", line.c_str());
    if (verdict != GuardVerdict::Continue) {
      // Handled like an interrupt from the keyboard.
      (void)::kill(::getpid(), kGuardSignal);  // cannot fail for our own pid
      return;
    }
  }
}
