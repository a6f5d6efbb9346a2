#pragma once
// News reception: the four news entry points the driver calls, and the
// fetch of the unread articles (getNews) on a given worker pool.
//
// The entry points work on the run's process-wide news objects (the
// newsrc, the score file and the pool of kMaxThreads workers), built from
// runOptions() at the first call; from then on the signal path writes the
// newsrc back when a signal ends the run. Main thread only, except
// writeNewsrcOnSignal.

#include "news/worker_pool.h"
#include "run/run_control.h"

// Receive mode: fetches the unread articles of every subscribed group (or
// the requests of the commands file) into the packet with the reading
// strategy (-S). False when no worker could connect.
[[nodiscard]] bool getNews(int strategy);
// Receive mode with -u: the summary of the unread articles.
[[nodiscard]] bool sumNews();
// Catch-up mode: all but the last keep articles of each group read.
[[nodiscard]] bool catchupNews(int keep);
// Query mode: the unread articles waiting, or -1 without a connection.
[[nodiscard]] int getNewsStatus();

// The reading strategies of -S; any other value reads like Overlapping.
enum class ReadingStrategy : int {
  GroupByGroup = 0,   // each group finished before the next
  Overlapping = 1,    // the next group starts while the last articles run
  OwnConnection = 2,  // each group read whole on one connection
};

// The signal path waits this long for the article that is between its
// copy into the packet and its mark, looking every kCommitPollMs.
inline constexpr int kCommitWaitMs = 2000;
inline constexpr int kCommitPollMs = 5;

// The newsrc write-back of a run ended by a signal, on pool (any thread,
// while the jobs may still run): waits up to kCommitWaitMs for the article
// being committed and lets no further one into the packet (closeCommits),
// then calls flushPacket and writes the newsrc only if it returned true,
// so that the newsrc never marks an article that is not on disk. Returns
// true if the newsrc was written; false when the wait ran out, the flush
// failed (the newsrc is left as it was) or the write failed.
[[nodiscard]] bool writeNewsrcOnSignal(WorkerPool& pool,
                                       const PacketFlush& flushPacket);

// getNews on pool: connects the workers, loads the newsrc and the score
// file, serves the commands file of the packet directory or walks the
// subscribed groups, drains, closes, prints the statistics and writes the
// newsrc back (after the packet is on disk) unless read-only. Returns
// false when no worker could connect (the newsrc is then not written).
[[nodiscard]] bool fetchNews(WorkerPool& pool, int strategy);
