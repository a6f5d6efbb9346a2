#pragma once
// The jobs that move articles from the server into the packet, on the
// workers of a WorkerPool:
//   processGroup   selects a group, aligns the newsrc with the server's
//                  range, and walks the unread numbers, handing each to an
//                  idle worker (dispatching mode, ownThread clear) or
//                  fetching it itself (own-connection mode, ownThread set);
//   articleJob     fetches one article, copies it into the packet area
//                  named like the group ("Bn") and marks it read;
//   countLinesJob  lists the existing numbers with XHDR Lines and marks the
//                  gaps read, so that nobody asks for them.
//
// An article is marked read only once it is whole in the packet, and the
// copies its Xref line names only then (or when it was killed), so the
// newsrc never marks an article that is not there. Threads: see each job.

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
