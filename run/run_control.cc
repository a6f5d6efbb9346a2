#include "run/run_control.h"

// The run-wide controls shared by the driver and the engines. The abort
// flag is the line channel's own, so that a connection and the run can
// never disagree on whether the run is over.

#include <signal.h>

#include <atomic>

#include "base/line_socket.h"
#include "base/thread.h"

namespace {

std::atomic<NewsrcWriter> newsrcWriter{nullptr};
std::atomic<bool> processEndClaimed{false};
std::atomic<pid_t> fedCommand{0};
std::atomic<bool> isLocalCommand{false};

// A thread waiting for the process to end sleeps in steps this long.
constexpr int kEndWaitMs = 1000;

constexpr int kTerminationSignals[] = {SIGINT, SIGHUP, SIGTERM};

}  // namespace

void stopRun() {
  // abortAll sets the flag before it closes anything: a news thread that
  // wakes from a failed network operation already sees that the run is
  // over.
  LineSocket::abortAll();
  killFedCommand();
}

void setFedCommand(pid_t processGroup) { fedCommand.store(processGroup); }

void killFedCommand() {
  const pid_t group = fedCommand.exchange(0);
  if (group > 0) (void)::kill(-group, SIGKILL);  // it may have ended already
}

void setLocalCommandRunning(bool isRunning) { isLocalCommand.store(isRunning); }

bool isLocalCommandRunning() { return isLocalCommand.load(); }

bool isRunAborted() { return LineSocket::isAborted(); }

void setNewsrcWriter(NewsrcWriter writer) { newsrcWriter.store(writer); }

bool runNewsrcWriter(const PacketFlush& flushPacket) {
  const NewsrcWriter writer = newsrcWriter.load();
  if (writer == nullptr) return false;
  writer(flushPacket);
  return true;
}

bool claimProcessEnd() { return !processEndClaimed.exchange(true); }

void waitForProcessEnd() {
  for (;;) sleepMilliseconds(kEndWaitMs);
}

sigset_t terminationSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}
