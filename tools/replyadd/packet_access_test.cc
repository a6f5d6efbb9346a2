/*
 * Tests a single lock attempt and the waiting loop without real pauses or a second process.
 * OtherHolder locks the file through its own open, Printed gathers the output, and Wait replaces
 * the sleeper with one that records the seconds. Its onPause callback lets a test free the lock in
 * the middle of the wait, so the loop can end.
 */
#include "tools/replyadd/packet_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "tests/support/temp_dir.h"

namespace {

// Collects what the run prints.
struct Printed {
  std::string text;
  AccessPrinter printer() {
    // The returned function keeps a pointer to this object, which must therefore outlive it.
    return [this](const std::string& t) { text += t; };
  }
};

// Another holder of the lock: its own open file description.
class OtherHolder {
 public:
  // flock does not depend on the open mode, so a read-only descriptor can hold the exclusive lock.
  explicit OtherHolder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY)) {
    EXPECT_EQ(0, ::flock(fd_, LOCK_EX | LOCK_NB));
  }
  ~OtherHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so the destructor can call release() again after a test has
    // done so.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Equals what the format "\r%79s\r" gives for an empty string: 79 blanks between two carriage
// returns.
const std::string kClear = "\r" + std::string(79, ' ') + "\r";

TEST(PacketLock, TakesTheLockOnlyWhenNobodyHoldsIt) {
  TempDir dir;
  dir.write("history.pag", "");
  const std::string path = dir.file("history.pag");
  Printed out;
  PacketLock lock;
  {
    OtherHolder other(path);
    // The block ends other's life before the second attempt, which then finds the lock free.
    EXPECT_EQ(PacketLock::Attempt::Held,
              lock.tryTake(path, true, out.printer()));
    EXPECT_FALSE(lock.isHeld());
  }
  EXPECT_EQ(PacketLock::Attempt::Taken,
            lock.tryTake(path, true, out.printer()));
  EXPECT_TRUE(lock.isHeld());
  EXPECT_EQ("(" + path + ":denied)(" + path + ":ok)", out.text);
  // While it is held, nobody else gets it; after release they do.
  int fd = ::open(path.c_str(), O_RDONLY);
  // This descriptor comes from a separate open, so it competes with the lock although both belong
  // to the test process.
  EXPECT_NE(0, ::flock(fd, LOCK_EX | LOCK_NB));
  lock.release();
  EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
  ::close(fd);
  // A lock file is never created.
  EXPECT_EQ(PacketLock::Attempt::CannotOpen,
            lock.tryTake(dir.file("none"), false, out.printer()));
  EXPECT_FALSE(dir.exists("none"));
}

// Runs waitForAccess with a sleeper that records the pauses and calls
// onPause after the first one.
struct Wait {
  std::vector<int> pauses;
  Printed out;
  PacketLock::Attempt run(const AccessRequest& request, PacketLock* lock,
                          const std::function<void()>& onPause) {
    return waitForAccess(request, lock, out.printer(), [&](int seconds) {
      pauses.push_back(seconds);
      // Only the first pause triggers the callback; later ones are just recorded.
      if (pauses.size() == 1) onPause();
    });
  }
};

TEST(WaitForAccess, WaitsWhileAnotherProcessHoldsTheLock) {
  TempDir dir;
  dir.write("history.pag", "");
  AccessRequest request{"/p/reply.zip", dir.file("history.pag"), false};
  OtherHolder other(request.lockPath);
  PacketLock lock;
  Wait wait;
  EXPECT_EQ(PacketLock::Attempt::Taken,
            wait.run(request, &lock, [&] { other.release(); }));
  EXPECT_TRUE(lock.isHeld());
  // The first attempt fails, the 4-second pause releases the other lock, the line is cleared, the
  // 1-second pause follows, and the second attempt succeeds without printing.
  EXPECT_EQ((std::vector<int>{4, 1}), wait.pauses);
  EXPECT_EQ("\ranother instance holding " + request.lockPath + kClear,
            wait.out.text);
}

TEST(WaitForAccess, ARepliesBesideThePacketIsNoOtherInstance) {
  // The reader's own REPLIES beside the packet: replyadd unpacks into a
  // private directory, so this says nothing; no waiting.
  TempDir dir;
  dir.write("history.pag", "");
  dir.write("REPLIES", "");
  AccessRequest request{"/p/reply.zip", dir.file("history.pag"), false};
  PacketLock lock;
  Wait wait;
  EXPECT_EQ(PacketLock::Attempt::Taken, wait.run(request, &lock, [] {}));
  EXPECT_TRUE(wait.pauses.empty());
  EXPECT_EQ("", wait.out.text);
}

TEST(WaitForAccess, VerboseShowsEveryAttempt) {
  TempDir dir;
  dir.write("history.pag", "");
  const std::string lockPath = dir.file("history.pag");
  AccessRequest request{"/p/reply.zip", lockPath, true};
  OtherHolder other(lockPath);
  PacketLock lock;
  Wait wait;
  EXPECT_EQ(PacketLock::Attempt::Taken,
            wait.run(request, &lock, [&] { other.release(); }));
  // Verbose mode leaves out the "another instance" text but still clears the line after the denied
  // attempt; the last "\r" follows success.
  EXPECT_EQ("(" + lockPath + ":denied)" + kClear + "(" + lockPath + ":ok)\r",
            wait.out.text);
}

TEST(WaitForAccess, AMissingLockFileEndsTheWait) {
  TempDir dir;
  AccessRequest request{"/p/reply.zip", dir.file("none"), false};
  PacketLock lock;
  Wait wait;
  EXPECT_EQ(PacketLock::Attempt::CannotOpen, wait.run(request, &lock, [] {}));
  EXPECT_EQ(ENOENT, errno);
  // The open error returns before the first sleep, so the loop does not wait for the file to
  // appear.
  EXPECT_TRUE(wait.pauses.empty());
}

}  // namespace
