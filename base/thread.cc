#include "base/thread.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/console.h"

namespace {

// Refused starts (EAGAIN: the system is short of threads for a moment) are
// retried this often, 10 ms apart, before the start counts as failed.
constexpr int kStartAttempts = 500;

void* runBody(void* argument) {
  (*static_cast<std::function<void()>*>(argument))();
  return nullptr;
}

[[noreturn]] void startFailed(int error) {
  printToDescriptor(2, "beginthread: %s\n", strerror(error));
  _exit(1);
}

}  // namespace

void Thread::start(std::function<void()> body) {
  body_ = std::move(body);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  int error = 0;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    error = pthread_create(&thread_, &attributes, runBody, &body_);
    if (error != EAGAIN) break;
    sleepMilliseconds(10);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) startFailed(error);
  isStarted_ = true;
}

void Thread::join() {
  if (!isStarted_) return;
  pthread_join(thread_, nullptr);
  isStarted_ = false;
}

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}
