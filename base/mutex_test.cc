/*
 * Checks Mutex ownership by trying the lock from other threads, and Event by counting how many
 * waits each signal lets through.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/thread.h"

TEST(MutexTest, IsReentrantAndTryLockFailsWhenHeldElsewhere) {
  Mutex mutex;
  mutex.lock();
  mutex.lock();  // the owner may lock again
  std::atomic<int> result{-1};
  Thread other;
  // Must run in another thread: the owner's own tryLock would succeed on a re-entrant mutex.
  other.start([&] { result = mutex.tryLock() ? 1 : 0; });
  other.join();
  EXPECT_EQ(0, result.load());
  mutex.unlock();
  Thread again;
  again.start([&] { result = mutex.tryLock() ? 1 : 0; });
  again.join();
  EXPECT_EQ(0, result.load()) << "still held once";
  mutex.unlock();
  Thread free;
  free.start([&] {
    result = mutex.tryLock() ? 1 : 0;
    if (result) mutex.unlock();
  });
  free.join();
  EXPECT_EQ(1, result.load());
}

TEST(EventTest, AutoResetsAndTimesOut) {
  Event event;
  EXPECT_FALSE(event.wait(0));
  event.set();
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(10)) << "the pass reset it";
  event.set();
  event.reset();
  EXPECT_FALSE(event.wait(0));
}

TEST(EventTest, ReleasesExactlyOneWaiterPerSet) {
  Event event;
  std::atomic<int> passed{0};
  Thread a, b;
  a.start([&] { passed += event.wait(2000) ? 1 : 0; });
  b.start([&] { passed += event.wait(300) ? 1 : 0; });
  // May run before either thread waits; the flag keeps the signal. Whichever thread loses then
  // times out, after 300 ms or 2 seconds.
  event.set();
  a.join();
  b.join();
  EXPECT_EQ(1, passed.load());
}
