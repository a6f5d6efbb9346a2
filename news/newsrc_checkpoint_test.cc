#include "news/newsrc_checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// A newsrc holding "g: 1-3" and a packet beside it.
class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest()
      : packet_(dir_.file("AREAS").c_str(), "%07d"),
        checkpoint_(newsrc_, packet_, commitLock_,
                    [this] { return isAllowed_.load(); }) {
    dir_.write("newsrc", "g: 1-3\r\n");
    OutputCapture capture(2);
    EXPECT_TRUE(newsrc_.read(dir_.file("newsrc")));
  }

  TempDir dir_;
  Newsrc newsrc_;
  PacketWriter packet_;
  Mutex commitLock_;
  std::atomic<bool> isAllowed_{true};
  NewsrcCheckpoint checkpoint_;
};

TEST_F(CheckpointTest, WritesTheMarksAndKeepsTheFileAsReadAsBackup) {
  ASSERT_TRUE(checkpoint_.writeNow());  // nothing changed: nothing written
  EXPECT_FALSE(dir_.exists("newsrc.old"));
  newsrc_.markRead("g", 4);
  ASSERT_TRUE(checkpoint_.writeNow());
  EXPECT_EQ("g: 1-4\r\n", dir_.read("newsrc"));
  newsrc_.markRead("g", 5);
  ASSERT_TRUE(checkpoint_.writeNow());
  EXPECT_EQ("g: 1-5\r\n", dir_.read("newsrc"));
  EXPECT_EQ("g: 1-3\r\n", dir_.read("newsrc.old"));
  // Once the packet is being closed, no write any more.
  isAllowed_ = false;
  newsrc_.markRead("g", 6);
  ASSERT_TRUE(checkpoint_.writeNow());
  EXPECT_EQ("g: 1-5\r\n", dir_.read("newsrc"));
}

TEST_F(CheckpointTest, WaitsForTheCommitUnderWay) {
  // An article between its copy and its mark holds the commit lock: the
  // checkpoint's snapshot comes after the mark.
  commitLock_.lock();
  std::atomic<bool> isWritten{false};
  Thread writer;
  writer.start([&] {
    EXPECT_TRUE(checkpoint_.writeNow());
    isWritten = true;
  });
  newsrc_.markRead("g", 4);
  EXPECT_FALSE(isWritten.load());
  commitLock_.unlock();
  writer.join();
  EXPECT_EQ("g: 1-4\r\n", dir_.read("newsrc"));
}

TEST_F(CheckpointTest, ThreadWritesUntilStopped) {
  checkpoint_.start(1);
  newsrc_.markRead("g", 4);
  // Bounded: the thread writes every millisecond.
  for (int i = 0; i < 10000 && dir_.read("newsrc") != "g: 1-4\r\n"; ++i)
    sleepMilliseconds(1);
  EXPECT_EQ("g: 1-4\r\n", dir_.read("newsrc"));
  checkpoint_.stop();
  checkpoint_.stop();  // a second stop does nothing
}

}  // namespace
