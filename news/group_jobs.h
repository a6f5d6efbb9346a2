#pragma once
// The jobs that move articles from the server into the packet, on the
// workers of a WorkerPool:
//   processGroup   selects a group, aligns the newsrc with the server's
//                  range, and walks the unread numbers, handing each to an
//                  idle worker (dispatching mode, ownThread clear) or
//                  fetching it itself (own-connection mode, ownThread set);
//   articleWindowJob  takes a group's unread numbers itself and fetches
//                  them, one at a time or (-P) several in flight;
//   articleJob     fetches one article, copies it into the packet area
//                  named like the group ("Bn") and marks it read;
//   countLinesJob  lists the existing numbers with XHDR Lines and marks the
//                  gaps read, so that nobody asks for them.
//
// An article is marked read only once it is whole in the packet, and the
// copies its Xref line names only then (or when it was killed), so the
// newsrc never marks an article that is not there. Threads: see each job.

#include <functional>
#include <mutex>
#include <string>

#include "base/file_stream.h"
#include "news/worker_pool.h"

// From this many unavailable articles in a row, NEXT finds the next one.
inline constexpr int kSkipAheadFailures = 10;
// A range of unread numbers this long or shorter gets no XHDR listing.
inline constexpr long kMinLinesListing = 21;
// The area encoding of a newsgroup's articles.
inline constexpr const char* kNewsEncoding = "Bn";

// The group job for group on worker w: on the dispatcher's thread in
// dispatching mode, or on a thread of its own with ownThread set. Leaves w
// idle when it is done with it.
void processGroup(WorkerPool& pool, int w, const std::string& group);

// Selects group for a group job or a request on worker *w. When the
// connection breaks there, the worker is failed (logged) and the group
// goes to the next idle worker, *w naming it; *w is -1 when none was left
// (the operation's failure is then noted). The outputs as
// NntpSession::selectGroup.
SelectResult selectOnSomeWorker(WorkerPool& pool, int* w,
                                const std::string& group, long* count,
                                long* first, long* last);

// Says why group could not be selected on session (result: not Selected):
// a refused login once (WorkerPool::noteLoginFailure); a group the server
// does not have with "cannot select %s:\n\t%s\n\tunsubscribe group
// manually\n"; any other refusal with "cannot select %s:\n\t%s\n" and the
// operation's failure. Nothing for Failed (selectOnSomeWorker said it) or
// after the abort.
void reportUnselected(WorkerPool& pool, const std::string& group,
                      const NntpSession& session, SelectResult result);

// The article job on worker w for job (its request part). On a thread of
// its own when dispatched, or called by processGroup in own-connection
// mode. Returns whether the article is settled: in the packet, killed, or
// gone from the server; false when it stays to be fetched again.
[[nodiscard]] bool articleJob(WorkerPool& pool, int w, FetchJob job);

// With -P a worker keeps up to this many article requests (ARTICLE, or
// HEAD and BODY) in flight on its connection (RFC 3977 section 3.5).
// In dispatching mode the workers take a group's numbers from its
// ArticleFeed themselves (articleWindowJob), so that an article does not
// cross from the walk's thread to a worker's and back.
inline constexpr int kArticleWindow = 64;

// The unread numbers of one group for the workers that fetch it with
// requests in flight: each take hands out the next unread number (asking
// the newsrc then, so numbers marked meanwhile are passed over). Any
// thread.
class ArticleFeed {
 public:
  ArticleFeed(WorkerPool& pool, std::string group, bool headFirst, long first,
              long last);
  ArticleFeed(const ArticleFeed&) = delete;
  ArticleFeed& operator=(const ArticleFeed&) = delete;

  // The next unread number as a request in *job (group, number, headFirst,
  // the pool's scorer), the read numbers passed over counted as
  // processed. False once the group has no more, or once nothing more is
  // to be handed out (WorkerPool::mustStop); from then on always false.
  bool take(FetchJob* job);
  bool isOver();
  const std::string& group() const { return group_; }

 private:
  WorkerPool& pool_;
  const std::string group_;
  const bool headFirst_;
  const long last_;
  std::mutex mutex_;
  long next_;            // Guarded by mutex_.
  bool isOver_ = false;  // Guarded by mutex_.
};

// The article job that takes its numbers itself, on worker w: selects the
// feed's group if the session has another one, then takes requests from
// feed, one at a time (the same dialogue as articleJob's) or with -P up to
// kArticleWindow of them in flight, reading the answers in order and
// settling each as articleJob does. It stops taking
// when the feed is over or yield (if set, asked before each take) says
// so, and ends once every request taken is answered. A connection that
// fails leaves every request not yet answered unread, and the worker
// Failed; otherwise the worker is left as articleJob leaves it.
void articleWindowJob(WorkerPool& pool, int w, ArticleFeed& feed,
                      const std::function<bool()>& yield);

// The line-counting job on worker w for the numbers first .. last of the
// group its session selected. Always on a thread of its own.
void countLinesJob(WorkerPool& pool, int w, long first, long last);

// Marks read every article that an Xref value ("host group:number ...")
// names, stopping at the first entry that is not a name and a number.
void markXrefEntries(Newsrc& newsrc, std::string_view value);

// Copies the article of buffer (its first tell() bytes) into the packet
// area named group, with its length in one store. False without writing
// when it is empty or the run is aborted; false ("write article" on
// standard error) when the copy failed, or when the packet was closed
// meanwhile: the article is then not in the packet at all.
[[nodiscard]] bool writeArticle(PacketWriter& packet, std::string_view group,
                                FileStream* buffer);
