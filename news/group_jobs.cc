// How a group is read. The group job selects the group (GROUP, RFC 3977
// section 6.1.1), brings the newsrc in line with the server's range and
// walks the unread numbers: Newsrc::nextUnread skips a whole read range at
// once, so a group with millions of read numbers costs no more than one
// with a few. In dispatching mode each number goes to an idle worker as an
// article job, and a line-counting job on the group's own worker lists the
// existing numbers (XHDR, RFC 2980 section 2.6) and marks the gaps, so
// that the dispatcher (which asks the newsrc just before each hand-out)
// skips them. After ten unavailable articles in a row an article job lets
// NEXT (RFC 3977 section 6.1.4) find the next existing number.
//
// The commit of an article: under the pool's commit lock and the packet
// lock, the article is copied into the packet and, only if it is whole
// there, marked read together with the copies its Xref line names. The
// signal path closes the packet (which waits for the packet lock) and then
// writes the newsrc under the commit lock, so the newsrc it writes marks
// exactly the articles that are in the packet.

#include "news/group_jobs.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "base/locks.h"
#include "base/scan.h"
#include "news/news_texts.h"
#include "nntp/nntp_parse.h"
#include "packet/packet_locks.h"
#include "run/run_control.h"

namespace {

// "read article" or "write article" with the system's error text on
// standard error, as perror writes it.
void reportCopyError(const char* what) {
  const int error = errno;
  MutexLock lock(libraryLock());
  ::perror(what);
  errno = error;
}

// Writes the fetched article of worker w into the packet and marks it (and
// its cross-posted copies) read if it is whole there. Returns whether it
// was committed.
bool commitArticle(WorkerPool& pool, int w, const std::string& group,
                   long number) {
  Worker& slot = pool.worker(w);
  MutexLock commit(pool.commitLock());
  // The packet lock from before the abort test: a signal that comes later
  // closes the packet only after this article is through.
  MutexLock packet(packetLock());
  if (pool.isCommitClosed()) return false;
  if (!writeArticle(pool.report(), group, &slot.session.buffer())) return false;
  // Mended: a copy that failed is not marked read, so the next run
  // fetches the article again instead of losing it.
  pool.newsrc().markRead(group, number);
  if (slot.hasPendingXref) markXrefEntries(pool.newsrc(), slot.pendingXref);
  return true;
}

void skipAhead(WorkerPool& pool, NntpSession& session, const std::string& group,
               long number) {
  Newsrc& newsrc = pool.newsrc();
  if (newsrc.isRead(group, number)) return;  // failCount stays
  session.setFailCount(0);
  newsrc.markRead(group, number);
  if (session.currentArticle() < 0) return;  // nothing read since GROUP
  long i = number + 1;
  long end = session.lastArticle();
  long n = 0;
  for (long previous = session.currentArticle(); session.next(&n);
       previous = n) {
    // A NEXT that does not move forward would be asked again for ever; it
    // says nothing about what is missing, so nothing more is marked.
    if (n <= previous) return;
    end = n - 1;
    if (n > number) break;
    newsrc.markRangeRead(group, i, end);
    i = n + 1;
  }
  newsrc.markRangeRead(group, i, end);
}

void noteUnavailable(WorkerPool& pool, NntpSession& session,
                     const std::string& group, long number) {
  if (pool.isCommandsMode()) {
    pool.newsrc().markRead(group, number);
    pool.report().logLine(true, "%s: %s: %s\n", pool.programName(),
                          group.c_str(), session.errorText().c_str());
    return;
  }
  session.setFailCount(session.failCount() + 1);
  if (session.failCount() < kSkipAheadFailures) {
    pool.newsrc().markRead(group, number);
    return;
  }
  skipAhead(pool, session, group, number);
}

void noteKilled(WorkerPool& pool, int w, const std::string& group,
                long number) {
  Worker& slot = pool.worker(w);
  pool.newsrc().markRead(group, number);
  if (slot.hasPendingXref) markXrefEntries(pool.newsrc(), slot.pendingXref);
  pool.report().logLine(
      true, "%s: article killed in %s:\n%s\n", pool.programName(),
      group.c_str(),
      killedText(pool.programName(), slot.session.errorText()).c_str());
  pool.addArticleKilled();
  slot.session.setFailCount(0);
}

}  // namespace

void markXrefEntries(Newsrc& newsrc, std::string_view value) {
  const std::size_t blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos) return;  // only the server name
  std::string_view rest = value.substr(blank);
  for (;;) {
    std::string name;
    long number = 0;
    int consumed = 0;
    const int got = scanText(rest, "%*[ \t]%[^ \t:]%*[ \t:]%ld%n", &name,
                             &number, &consumed);
    if (got < 2 || name.empty() || consumed <= 0) return;
    newsrc.markRead(name, number);
    rest.remove_prefix(static_cast<std::size_t>(consumed));
  }
}

bool writeArticle(PacketWriter& packet, std::string_view group,
                  FileStream* buffer) {
  const long size = buffer->tell();
  if (size <= 0 || isRunAborted()) return false;
  // The article goes in with its length in one store; one that does not
  // go in whole is cut away again (also when the signal path closed the
  // packet meanwhile), so it is not marked read.
  if (packet.writeMessage(group, kNewsEncoding, buffer, size)) return true;
  if (!packet.isFinished()) reportCopyError("write article");
  return false;
}

void articleJob(WorkerPool& pool, int w) {
  Worker& slot = pool.worker(w);
  NntpSession& session = slot.session;
  pool.setState(w, WorkerState::Working);
  const std::string group = session.requestedGroup();
  const long number = session.articleNumber();
  slot.hasPendingXref = false;
  const FetchResult result =
      isRunAborted() ? FetchResult::Failed : session.fetchArticle();
  pool.addProcessed(1);
  switch (result) {
    case FetchResult::Fetched:
      if (commitArticle(pool, w, group, number)) pool.addArticleRead();
      session.setFailCount(0);
      break;
    case FetchResult::Killed:
      noteKilled(pool, w, group, number);
      break;
    case FetchResult::Unavailable:
      noteUnavailable(pool, session, group, number);
      break;
    case FetchResult::Failed:
      if (!isRunAborted()) {
        pool.report().logLine(true, "%s: %s: %s\n", pool.programName(),
                              group.c_str(), session.errorText().c_str());
      }
      break;
  }
  if (result == FetchResult::Failed) {
    pool.setState(w, WorkerState::Failed);
  } else {
    pool.setState(
        w, pool.isOwnThread(w) ? WorkerState::GroupWork : WorkerState::Idle);
  }
  pool.setJobDone();
}

void countLinesJob(WorkerPool& pool, int w) {
  MutexLock xhdr(pool.xhdrLock());
  pool.setState(w, WorkerState::GroupWork);
  NntpSession& session = pool.session(w);
  const long first = session.firstArticle();
  const long last = session.lastArticle();
  bool isWhole = true;
  if (last - first >= kMinLinesListing && !isRunAborted()) {
    long next = first;
    std::string group;
    Newsrc& newsrc = pool.newsrc();
    isWhole = session.xhdr(
        "LINES", first, last, [&](XhdrKind kind, std::string_view text) {
          if (kind == XhdrKind::First) {
            next = leadingNumber(text);
          } else if (kind == XhdrKind::Group) {
            group.assign(text);
          } else if (const long n = leadingNumber(text); n >= next) {
            // A line out of order (or without a number) marks nothing.
            newsrc.markRangeRead(group, next, n - 1);
            next = n + 1;
          }
          // The final wait has begun: the rest is not worth the time.
          return !pool.isDrainStarted();
        });
  }
  pool.setState(w, isWhole ? WorkerState::Idle : WorkerState::Broken);
  pool.setJobDone();
}

namespace {

// One group's walk over its unread numbers (step by step as processGroup
// documents it). Returns when every number was handed out or read.
struct GroupWalk {
  WorkerPool& pool;
  int w;
  const std::string& name;
  bool headFirst;
  long last;
  bool own;
  bool holdsDispatchLock = false;

  // Hands article i out (or reads it on w). Returns true if it was.
  bool dispatch(long* i) {
    if (!own) {
      const int w2 = pool.grabIdleWorker(false, WorkerState::Reserved);
      if (w2 < 0) return false;
      pool.setOwnThread(w2, false);
      pool.session(w2).setJob(name, *i, headFirst, -1, -1);
      pool.startJobThread(
          [this_pool = &pool, w2] { articleJob(*this_pool, w2); });
      return true;
    }
    const WorkerState s = pool.state(w);
    if (s == WorkerState::Failed || s == WorkerState::Broken) {
      *i = last + 1;  // the connection is dead: the rest of the group waits
      return true;
    }
    pool.setState(w, WorkerState::Reserved);
    pool.setOwnThread(w, true);
    pool.session(w).setJob(name, *i, headFirst, -1, -1);
    articleJob(pool, w);
    return true;
  }

  void run(long firstUnread) {
    long i = firstUnread;
    bool searching = true;
    for (;;) {
      const unsigned long seen = pool.jobsEnded();
      if (i > last && searching) {
        if (own || pool.grabIdleWorker(false, WorkerState::NotStarted) >= 0)
          return;
        // Mended: with no usable worker left nobody would become idle.
        if (isRunAborted() || !pool.anyWorkerUsable()) return;
      }
      if (own && pool.isDrainStarted() && pool.dispatchLock().tryLock()) {
        // The final wait has begun: the rest of this group goes to every
        // idle worker, this one included.
        holdsDispatchLock = true;
        own = false;
        pool.setState(w, WorkerState::Idle);
      }
      if (searching && i <= last) {
        const long next = std::min(pool.newsrc().nextUnread(name, i), last + 1);
        pool.addProcessed(next - i);
        i = next;
        if (i <= last) searching = false;
      }
      bool isDispatched = false;
      // Marked meanwhile (line counting, a skip-ahead, an Xref)? Then on.
      if (!searching && pool.newsrc().isRead(name, i)) {
        searching = true;
        continue;
      }
      if (!searching) {
        isDispatched = dispatch(&i);
        if (isDispatched) {
          searching = true;
          ++i;
        }
      }
      if (!isDispatched) (void)pool.waitJobDone(kJobWaitMs, seen);
      if (pool.enoughRead() || isRunAborted()) {
        // Mended: a number found but not yet handed out is not handed
        // out either (the walk would go on past the group's end).
        i = last + 1;
        searching = true;
      }
      if (!own && !searching && !pool.anyWorkerUsable()) return;
    }
  }
};

// The unread count that processGroup reports: the size of the unread
// range, or the server's count when that is smaller and not the range.
long unreadCount(long count, long first, long last, long firstUnread) {
  long unread = std::max(last - firstUnread + 1, 0L);
  if (count != last - first + 1 && count < unread) unread = count;
  return unread;
}

}  // namespace

void processGroup(WorkerPool& pool, int w) {
  const bool own = pool.isOwnThread(w);
  pool.addGroupJobs(1);
  const std::string name = pool.session(w).requestedGroup();
  long count = 0;
  long first = 0;
  long last = 0;
  if (pool.session(w).selectGroup(name, &count, &first, &last) !=
      SelectResult::Selected) {
    if (!isRunAborted()) {
      pool.report().logLine(
          true, "cannot select %s:\n\t%s\n\tunsubscribe group manually\n",
          name.c_str(), pool.session(w).errorText().c_str());
      pool.report().setReportWanted();
    }
    pool.setState(w, WorkerState::Idle);
  } else {
    const bool headFirst = pool.scoreFile().groupHasRules(name.c_str());
    Newsrc& newsrc = pool.newsrc();
    newsrc.setBounds(name, first, last);
    const long firstUnread = newsrc.firstUnread(name, first);
    const long unread = unreadCount(count, first, last, firstUnread);
    pool.addGroupProgress(std::max(last - firstUnread + 1, 0L), own);
    pool.report().logLine(true, "%s: %4ld unread article%c in %s\n",
                          pool.programName(), unread, unread == 1 ? ' ' : 's',
                          name.c_str());
    if (!own) {
      pool.session(w).setJob(name, firstUnread, headFirst, firstUnread, last);
      pool.startJobThread([&pool, w] { countLinesJob(pool, w); });
    }
    GroupWalk walk{pool, w, name, headFirst, last, own};
    walk.run(firstUnread);
    if (walk.own) pool.setState(w, WorkerState::Idle);
    if (walk.holdsDispatchLock) pool.dispatchLock().unlock();
  }
  pool.addGroupJobs(-1);
  pool.setJobDone();
}
