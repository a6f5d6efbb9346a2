#include "news/newsrc_checkpoint.h"

#include <optional>
#include <utility>

NewsrcCheckpoint::NewsrcCheckpoint(Newsrc& newsrc, PacketWriter& packet,
                                   Mutex& commitLock,
                                   std::function<bool()> isAllowed)
    : newsrc_(newsrc),
      packet_(packet),
      commitLock_(commitLock),
      isAllowed_(std::move(isAllowed)) {}

void NewsrcCheckpoint::start(int intervalMs) {
  isStopping_.store(false);
  thread_.start([this, intervalMs] {
    for (;;) {
      const bool isWoken = wake_.wait(intervalMs);
      if (isStopping_.load()) return;
      if (!isWoken) (void)writeNow();  // the final write reports failures
    }
  });
}

void NewsrcCheckpoint::stop() {
  if (!thread_.isStarted()) return;
  isStopping_.store(true);
  wake_.set();
  thread_.join();
}

bool NewsrcCheckpoint::writeNow() {
  std::optional<Newsrc::Snapshot> snapshot;
  {
    // No article is between its copy into the packet and its mark.
    MutexLock commit(commitLock_);
    if (!isAllowed_()) return true;
    snapshot = newsrc_.snapshot();
  }
  if (!snapshot) return true;
  // Every article the snapshot marks was written before it was taken.
  if (!packet_.flushToDisk()) return false;
  return newsrc_.writeSnapshot(*snapshot);
}
