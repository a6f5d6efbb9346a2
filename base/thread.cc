/*
 * Starts and joins POSIX threads, waiting out a passing shortage of resources. Thread::start goes
 * through startThread, which wraps pthread_create in a callback for retryRefusedStart. An error
 * that remains ends the process for Thread, while direct callers of startThread get its number
 * back.
 */
#include "base/thread.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/format.h"
#include "base/program.h"

namespace {

void* runBody(void* argument) {
  (*static_cast<std::function<void()>*>(argument))();
  return nullptr;
}

[[noreturn]] void startFailed(int error) {
  fatalExit(1, "beginthread: " + systemErrorText(error) + "\n");
}

}  // namespace

void Thread::start(std::function<void()> body) {
  // Kept in the object because the new thread receives only its address; the join in the
  // destructor keeps it alive long enough.
  body_ = std::move(body);
  const int error =
      startThread(&thread_, /*isDetached=*/false, runBody, &body_);
  if (error != 0) startFailed(error);
  isStarted_ = true;
}

void Thread::join() {
  if (!isStarted_) return;
  pthread_join(thread_, nullptr);
  isStarted_ = false;
}

int startThread(pthread_t* thread, bool isDetached, void* (*body)(void*),
                void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  if (isDetached)
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const int error = retryRefusedStart(
      [&] { return pthread_create(thread, &attributes, body, argument); },
      kThreadStartAttempts, kThreadStartRetryMs);
  pthread_attr_destroy(&attributes);
  return error;
}

int retryRefusedStart(const std::function<int()>& create, int attempts,
                      int pauseMs) {
  // With attempts of 0 or less, create is never called and this value is returned.
  int error = EAGAIN;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    error = create();
    if (error != EAGAIN) break;
    if (attempt + 1 < attempts) sleepMilliseconds(pauseMs);
  }
  return error;
}

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in delay, so the next call sleeps only the rest.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}
