#pragma once
// POSIX threads with an explicit stack size, joined by their owner.

#include <pthread.h>

#include <functional>

// Stack of every thread the suite starts.
inline constexpr std::size_t kThreadStackBytes = 256 * 1024;

// Owns one thread. The destructor joins it; it is never detached. Not
// copyable. One thread starts and joins it.
class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs body on a new thread. A start the system refuses for lack of
  // resources is retried after a pause; any other failure ends the process
  // with "beginthread: <system error text>" on standard error and exit code 1.
  // Requires: not running.
  void start(std::function<void()> body);
  // Waits for the thread to end; does nothing if none was started.
  void join();
  bool isStarted() const { return isStarted_; }

 private:
  pthread_t thread_{};
  bool isStarted_ = false;
  std::function<void()> body_;
};

// A start the system refuses for lack of resources (EAGAIN) is tried this
// often, this far apart: a shortage that lasts longer ends the start
// instead of hanging it.
inline constexpr int kThreadStartAttempts = 500;
inline constexpr int kThreadStartRetryMs = 10;

// Starts body(argument) on a new thread with kThreadStackBytes of stack,
// detached if isDetached (only for process-wide threads that are never
// joined). A refused start is retried as above. Returns 0 with *thread
// set, or the error number of the last attempt.
int startThread(pthread_t* thread, bool isDetached, void* (*body)(void*),
                void* argument);

// Calls create (a pthread_create) until it returns something other than
// EAGAIN, at most attempts times, pausing pauseMs between calls. Returns
// create's last result: 0, or the error number. Exposed for tests.
int retryRefusedStart(const std::function<int()>& create, int attempts,
                      int pauseMs);

void sleepMilliseconds(int milliseconds);
