/*
 * Checks the retry loop against scripted answers, without creating threads, and then real starts
 * through both routes: a Thread that is joined and a detached one from startThread. The detached
 * thread reports its stack size through an atomic that the test polls.
 */
#include "base/thread.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {

TEST(Thread, RetriesARefusedStartOnlySoOften) {
  struct Case {
    const char* name;
    int refusals;  // EAGAIN answers before the final one
    int final;     // the answer after them
    int result;
    int calls;
  };
  const Case cases[] = {
      {"starts at once", 0, 0, 0, 1},
      {"starts after two refusals", 2, 0, 0, 3},
      {"other failure ends the tries", 1, EINVAL, EINVAL, 2},
      // A shortage that does not pass gives up instead of hanging.
      {"always refused", 1000, 0, EAGAIN, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // The counter is compared before it grows: with 2 refusals, calls 0 and 1 answer EAGAIN and
    // the third gives the final answer.
    const int result = retryRefusedStart(
        [&] { return calls++ < c.refusals ? EAGAIN : c.final; },
        /*attempts=*/5, /*pauseMs=*/0);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.calls, calls);
  }
}

TEST(Thread, StartsJoinsAndDetaches) {
  int runs = 0;
  {
    Thread thread;
    thread.start([&runs] { ++runs; });
    EXPECT_TRUE(thread.isStarted());
    thread.join();
    EXPECT_FALSE(thread.isStarted());
  }
  // The plain int needs no lock, since join has ordered the thread's write before this read.
  EXPECT_EQ(1, runs);

  // A detached thread's stack has the suite's size too.
  static std::atomic<std::size_t> stackBytes{0};
  pthread_t detached;
  ASSERT_EQ(0, startThread(
                   &detached, /*isDetached=*/true,
                   [](void*) -> void* {
                     pthread_attr_t attributes;
                     std::size_t size = 0;
                     if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                       pthread_attr_getstacksize(&attributes, &size);
                       pthread_attr_destroy(&attributes);
                     }
                     // Zero means no report yet, so a failed query stores 1, which ends the wait
                     // and then fails the size check.
                     stackBytes.store(size == 0 ? 1 : size);
                     return nullptr;
                   },
                   nullptr));
  // A detached thread cannot be joined, so this polls for about 5 seconds at most.
  for (int i = 0; i < 1000 && stackBytes.load() == 0; ++i) sleepMilliseconds(5);
  EXPECT_GE(stackBytes.load(), kThreadStackBytes);
}

}  // namespace
