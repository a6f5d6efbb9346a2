/*
 * A flag under the mutex remembers a set() that no thread awaits yet; repeated sets merge into one
 * pass.
 */
#include "base/mutex.h"

#include <chrono>

void Event::set() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    isSignalled_ = true;
  }
  changed_.notify_one();
}

void Event::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  isSignalled_ = false;
}

bool Event::wait(int milliseconds) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate sends a spurious wake-up back to waiting.
  if (!changed_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                         [this] { return isSignalled_; }))
    return false;
  isSignalled_ = false;  // auto-reset: this pass consumes the signal
  return true;
}
