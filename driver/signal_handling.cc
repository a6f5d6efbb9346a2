#include "driver/signal_handling.h"

// A signal is never handled inside an asynchronous handler here: the three
// termination signals stay blocked in every thread and the one signal thread
// takes them with sigwait, so the handler may take locks, write files and
// log like any other thread.
//
// Re-arming after a signal: an interrupt leaves the wait set and stays
// blocked everywhere, so further interrupts stay pending and change
// nothing. A hang-up or termination signal leaves the wait set too, gets
// its default action back and is unblocked in the signal thread alone: the
// next one is delivered to that thread and ends the process at once.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <cstdlib>

#include "base/console.h"
#include "base/thread.h"
#include "run/run_control.h"

namespace {

RunSignalHandler gHandler = nullptr;  // set once before the thread starts

void rearm(int signal, sigset_t* waitSet) {
  sigdelset(waitSet, signal);
  if (signal == SIGINT) return;  // stays blocked: further ones change nothing
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal, &action, nullptr);  // cannot fail for these
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // valid arguments
}

void* signalThreadBody(void* /*argument*/) {
  sigset_t waitSet = terminationSignalSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&waitSet, &signal) != 0) continue;  // only EINTR-like
    rearm(signal, &waitSet);
    gHandler(signal);
    if (sigisemptyset(&waitSet)) break;  // nothing left to wait for
  }
  return nullptr;
}

void setDisposition(int signal, void (*disposition)(int)) {
  struct sigaction action {};
  action.sa_handler = disposition;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal, &action, nullptr);  // cannot fail for these
}

void ignoreSignal(int signal) { setDisposition(signal, SIG_IGN); }

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignalSet();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);  // valid arguments
  ignoreSignal(SIGPIPE);
  ignoreSignal(SIGUSR1);
}

void installSignalHandlers(RunSignalHandler handler) {
  gHandler = handler;
  // The process-wide signal thread is detached on purpose: it waits for
  // signals until the process exits and is never joined.
  pthread_t thread;
  const int error =
      startThread(&thread, /*isDetached=*/true, signalThreadBody, nullptr);
  if (error != 0) {
    printToDescriptor(2, "beginthread: %s\n", strerror(error));
    // Only the main thread runs yet: exit() may finish the process-wide
    // objects, which removes the still empty AREAS.
    std::exit(1);
  }
}
