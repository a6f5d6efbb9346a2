#include "news/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/news_fixture.h"
#include "tests/support/output_capture.h"
#include "tests/support/script_server.h"

namespace {

// Waits (bounded) until count kept threads wait for a job.
bool waitFreeThreads(JobThreads& threads, int count) {
  for (int i = 0; i < 10000; ++i) {
    if (threads.freeThreadCount() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

// A thread whose job has ended takes the next job: jobs one after the
// other need one thread, not one each.
TEST(JobThreads, KeepsAnEndedJobsThreadForTheNextJob) {
  JobThreads threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    threads.start([&] { ++ran; });
    ASSERT_TRUE(waitFreeThreads(threads, 1));
  }
  EXPECT_EQ(1, threads.threadCount());
  threads.joinAll();
  EXPECT_EQ(50, ran.load());
}

// Every job runs on a thread of its own: a job that waits for one started
// after it (as a group job waits for the article jobs it hands out) is not
// stuck behind it, also when a kept thread is free.
TEST(JobThreads, RunsEveryJobAtOnceEvenWhenJobsWaitForEachOther) {
  JobThreads threads;
  threads.start([] {});
  ASSERT_TRUE(waitFreeThreads(threads, 1));
  std::promise<void> second;
  std::shared_future<void> secondRan = second.get_future().share();
  std::atomic<bool> firstSawSecond{false};
  threads.start([&] {
    firstSawSecond = secondRan.wait_for(std::chrono::seconds(10)) ==
                     std::future_status::ready;
  });
  threads.start([&] { second.set_value(); });
  threads.joinAll();
  EXPECT_TRUE(firstSawSecond.load());
}

// joinAll waits also for the jobs that jobs started, and leaves no thread.
TEST(JobThreads, JoinAllWaitsForJobsStartedByJobs) {
  JobThreads threads;
  std::atomic<int> ran{0};
  threads.start([&] {
    for (int i = 0; i < 5; ++i)
      threads.start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
      });
    ++ran;
  });
  threads.joinAll();
  EXPECT_EQ(6, ran.load());
  EXPECT_EQ(0, threads.threadCount());
  // The threads are started afresh after a joinAll.
  threads.start([&] { ++ran; });
  threads.joinAll();
  EXPECT_EQ(7, ran.load());
}

// A job that ends between the look at the states and the wait for the
// next job's end wakes the wait: the count of ended jobs is taken first.
TEST(WorkerPool, WaitStepSeesAJobThatEndsWhileItLooks) {
  RunOptions options;
  Newsrc newsrc;
  ScoreFile scoreFile;
  ReportWriter report;  // detached: no packet files
  WorkerPool pool(options, newsrc, scoreFile, report);
  // A wait that misses the end sleeps out its whole interval.
  constexpr int kLongMs = 60 * 1000;
  int looks = 0;
  const auto endsAJobWhileLooking = [&] {
    ++looks;
    pool.setJobDone();
    return false;
  };
  EXPECT_EQ(WorkerPool::WaitStep::JobEnded,
            pool.waitStep(endsAJobWhileLooking, kLongMs));
  EXPECT_EQ(WorkerPool::WaitStep::Done, pool.waitStep([] { return true; }, 0));
  EXPECT_EQ(WorkerPool::WaitStep::TimedOut,
            pool.waitStep([] { return false; }, 0));
  EXPECT_EQ(1, looks);
}

// A worker whose first connects are refused stays Connecting until its
// last attempt is over: a look at the states between two attempts must
// not see every worker finished, or the operation would report that it
// cannot connect while the next attempt succeeds. A second thread watches
// worker 0's state all the while the pool connects.
TEST(WorkerPool, StaysConnectingBetweenAttempts) {
  struct Case {
    const char* refusal;  // what a refused connection gets ("": a close)
    int refused;          // connections refused before one is greeted
  };
  for (const Case& c : {Case{"", 1}, Case{"400 too busy\r\n", 1},
                        Case{"", kConnectAttempts - 1},
                        Case{"400 too busy\r\n", kConnectAttempts - 1}}) {
    SCOPED_TRACE(testing::Message()
                 << c.refused << " refused with \"" << c.refusal << '"');
    std::atomic<int> accepted{0};
    ScriptServer server([&](ScriptConnection& connection) {
      if (accepted++ < c.refused) {
        (void)connection.send(c.refusal);
        connection.drop();
        return;
      }
      std::string line;
      (void)connection.send("200 fake.test NNRP server ready\r\n");
      while (connection.readLine(&line)) {
        if (line == "MODE READER") (void)connection.send("200 reader\r\n");
        if (line == "QUIT") {
          (void)connection.send("205 bye\r\n");
          return;
        }
      }
    });
    NewsFixture fixture;
    WorkerPool& pool = fixture.pool(fixture.options(server.port(), 1));
    std::atomic<bool> isWatching{true};
    std::atomic<bool> sawFailed{false};
    std::thread watcher([&] {
      while (isWatching.load()) {
        if (pool.state(0) == WorkerState::Failed) sawFailed = true;
      }
    });
    bool isConnected = false;
    {
      OutputCapture out(1);
      pool.startWorkers(1);
      isConnected = pool.waitConnected(1, "getNews");
      // The worker may still be on its way to Idle when a state was seen.
      for (int i = 0; i < 100000 && pool.state(0) != WorkerState::Idle; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      isWatching = false;
      watcher.join();
    }
    EXPECT_TRUE(isConnected);
    EXPECT_FALSE(sawFailed.load());
    EXPECT_EQ(WorkerState::Idle, pool.state(0));
    EXPECT_EQ(c.refused + 1, accepted.load());
    EXPECT_NE(std::string::npos,
              fixture.log().find(
                  "kelpie: connected to news server 127.0.0.1 (getNews)\n"))
        << fixture.log();
    OutputCapture out(1);
    pool.startCloseWorkers(1);
    EXPECT_TRUE(pool.waitClosed(kCloseWaitMs * 100));
  }
}

// Under a size limit a pipelined window opens as far as its connection's
// share of the bytes left, measured by the articles stored so far: other
// bytes of the run (mail, listings) use up the limit but say nothing of
// an article's size.
TEST(WorkerPoolShare, SizesTheWindowByTheArticlesStored) {
  NewsFixture fixture;
  RunOptions options = fixture.options(1, 4);
  // Whatever this process received before, 400 000 bytes are left.
  options.maxPacketBytes = LineSocket::totalReceived() + 400000;
  WorkerPool& pool = fixture.pool(options);
  EXPECT_FALSE(pool.isShareAsked(0));
  // Nothing stored yet: one request per connection.
  EXPECT_TRUE(pool.isShareAsked(1));
  for (int i = 0; i < 10; ++i) pool.addArticleRead(2000);
  // Four connections of 2000-byte articles: 50 each fit in what is left.
  EXPECT_FALSE(pool.isShareAsked(49));
  EXPECT_TRUE(pool.isShareAsked(50));
  // Without a limit a window is never held back.
  RunOptions unlimited = fixture.options(1, 4);
  NewsFixture other;
  EXPECT_FALSE(other.pool(unlimited).isShareAsked(64));
}
