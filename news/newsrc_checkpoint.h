#pragma once
// Writes the newsrc back every few seconds while news is fetched, so that a
// run that ends without its final write (SIGKILL, a power cut) brings only
// the articles of its last seconds again. Each write takes a snapshot of
// the marks under the commit lock, when no article is between its copy
// into the packet and its mark; then flushes the packet to disk; then
// writes the snapshot crash-safe. The newsrc on disk thus never marks an
// article that is not on disk too.

#include <atomic>
#include <functional>

#include "base/mutex.h"
#include "base/thread.h"
#include "news/newsrc.h"
#include "packet/packet_writer.h"

// How often the newsrc is written back during a fetch.
inline constexpr int kNewsrcCheckpointMs = 2000;

// Owns the thread that writes; stop() or the destructor ends it. start and
// stop belong to one thread; writeNow may run on any.
class NewsrcCheckpoint {
 public:
  // The newsrc and the packet it follows, the lock under which articles
  // are committed, and isAllowed, asked before each write (false once the
  // packet is being closed). All must outlive the object.
  NewsrcCheckpoint(Newsrc& newsrc, PacketWriter& packet, Mutex& commitLock,
                   std::function<bool()> isAllowed);
  ~NewsrcCheckpoint() { stop(); }
  NewsrcCheckpoint(const NewsrcCheckpoint&) = delete;
  NewsrcCheckpoint& operator=(const NewsrcCheckpoint&) = delete;

  // Writes every intervalMs until stop(). Requires: not started.
  void start(int intervalMs);
  // Ends the thread after the write under way, if any; nothing if none.
  void stop();

  // One write. True when written, or when there was nothing to write or no
  // write is allowed; false (errno set) when the packet could not be
  // flushed (nothing is then written) or the newsrc could not be replaced.
  // Says nothing: the final write of the operation reports.
  [[nodiscard]] bool writeNow();

 private:
  Newsrc& newsrc_;
  PacketWriter& packet_;
  Mutex& commitLock_;
  const std::function<bool()> isAllowed_;
  Thread thread_;
  Event wake_;
  std::atomic<bool> isStopping_{false};
};
