#pragma once
// The two synchronisation primitives of the suite: a re-entrant Mutex and an
// auto-reset Event with timed waits.

#include <pthread.h>

#include <condition_variable>
#include <mutex>

// A re-entrant mutex: the owner may lock it again and it is free once it has
// been unlocked as often as it was locked. Not copyable.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { mutex_.lock(); }
  // Succeeds only if the mutex is free at once (or already ours).
  [[nodiscard]] bool tryLock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a Mutex for its scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// An auto-reset event, created not signalled: set() lets exactly one waiting
// thread (or the next one to wait) pass, and that pass resets it. Any thread
// may use it.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // Waits up to milliseconds (0: only tests). Returns true if signalled,
  // false on time-out.
  [[nodiscard]] bool wait(int milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool isSignalled_ = false;  // Guarded by mutex_.
};
