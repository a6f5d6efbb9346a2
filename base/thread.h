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

void sleepMilliseconds(int milliseconds);
