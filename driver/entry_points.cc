#include "driver/entry_points.h"

// The run-wide controls shared by the driver and the engines. The mode entry
// points themselves are defined by the engines (or driver/placeholders.cc).

#include <atomic>

#include "base/line_socket.h"
#include "base/thread.h"

namespace {

std::atomic<bool> runAborted{false};
std::atomic<NewsrcWriter> newsrcWriter{nullptr};
std::atomic<bool> processEndClaimed{false};

// A thread waiting for the process to end sleeps in steps this long.
constexpr int kEndWaitMs = 1000;

}  // namespace

void stopRun() {
  // The flag first: a news thread that wakes from a failed network
  // operation must already see that the run is over.
  runAborted.store(true);
  LineSocket::abortAll();
}

bool isRunAborted() { return runAborted.load(); }

void setNewsrcWriter(NewsrcWriter writer) { newsrcWriter.store(writer); }

bool runNewsrcWriter() {
  const NewsrcWriter writer = newsrcWriter.load();
  if (writer == nullptr) return false;
  writer();
  return true;
}

bool claimProcessEnd() { return !processEndClaimed.exchange(true); }

void waitForProcessEnd() {
  for (;;) sleepMilliseconds(kEndWaitMs);
}
