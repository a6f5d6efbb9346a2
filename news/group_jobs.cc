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
// In dispatching mode the workers take the numbers themselves, from one
// ArticleFeed per group, each in a window job that runs on its own thread
// for as long as the group has numbers: the walk only hands idle workers
// a window job. A window holds one request at a time, or with -P up to
// kArticleWindow requests in flight (RFC 3977 section 3.5), whose answers
// come in the order asked.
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
#include <deque>
#include <memory>
#include <mutex>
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

// The cross-posted copies of an article that the job's Xref line names
// (with Xref processing on).
void markCopies(WorkerPool& pool, const FetchJob& job) {
  if (pool.options().processXref && job.xref)
    markXrefEntries(pool.newsrc(), *job.xref);
}

// Writes the fetched article of the job into the packet and marks it (and
// its cross-posted copies) read if it is whole there. Returns whether it
// was committed.
bool commitArticle(WorkerPool& pool, const FetchJob& job,
                   MemoryStream* article) {
  MutexLock commit(pool.commitLock());
  // The packet lock from before the abort test: a signal that comes later
  // closes the packet only after this article is through.
  MutexLock packet(packetLock());
  if (pool.isCommitClosed()) return false;
  if (!writeArticle(pool.report(), job.group, article)) {
    // Mended: a packet that takes no more (a full disk) ends the fetch, as
    // it ends the mail download; the next run fetches the rest.
    if (!pool.isCommitClosed() && !isRunAborted()) {
      pool.noteFailure();
      pool.stopOperation();
    }
    return false;
  }
  // Mended: a copy that failed is not marked read, so the next run
  // fetches the article again instead of losing it.
  pool.newsrc().markRead(job.group, job.number);
  markCopies(pool, job);
  return true;
}

// Marks number read and lets NEXT find the articles after it, marking the
// numbers it steps over (they do not exist).
void stepOverMissing(WorkerPool& pool, Worker& slot, const std::string& group,
                     long number) {
  Newsrc& newsrc = pool.newsrc();
  NntpSession& session = slot.session;
  slot.failCount = 0;
  newsrc.markRead(group, number);
  if (session.currentArticle() < 0) return;  // nothing read since GROUP
  long i = number + 1;
  long end = session.lastArticle();
  long n = 0;
  for (long previous = session.currentArticle();; previous = n) {
    const NextResult result = session.next(&n);
    // Only 421 says that nothing follows; any other failure says nothing
    // about the numbers after, so they stay unread.
    if (result == NextResult::Failed) return;
    if (result == NextResult::NoNext) break;
    // A NEXT that does not move forward would be asked again for ever; it
    // says nothing about what is missing, so nothing more is marked.
    // Neither does one beyond the group's last article.
    if (n <= previous || n > session.lastArticle()) return;
    end = n - 1;
    if (n > number) break;
    newsrc.markRangeRead(group, i, end);
    i = n + 1;
  }
  newsrc.markRangeRead(group, i, end);
}

void skipAhead(WorkerPool& pool, Worker& slot, const std::string& group,
               long number) {
  if (pool.newsrc().isRead(group, number)) return;  // failCount stays
  stepOverMissing(pool, slot, group, number);
}

// With defersSkip (requests in flight: NEXT would answer among them) a
// skip-ahead that is due is left to the caller: returns true.
bool noteUnavailable(WorkerPool& pool, Worker& slot, const FetchJob& job,
                     bool defersSkip) {
  if (pool.isCommandsMode()) {
    pool.newsrc().markRead(job.group, job.number);
    pool.report().logLine(true, "%s: %s: %s\n", pool.programName(),
                          job.group.c_str(), slot.session.errorText().c_str());
    return false;
  }
  ++slot.failCount;
  if (slot.failCount < kSkipAheadFailures) {
    pool.newsrc().markRead(job.group, job.number);
    return false;
  }
  if (defersSkip) {
    // As skipAhead: a number marked meanwhile needs no step.
    if (pool.newsrc().isRead(job.group, job.number)) return false;
    // Gone all the same; the step over the gap comes later.
    pool.newsrc().markRead(job.group, job.number);
    return true;
  }
  skipAhead(pool, slot, job.group, job.number);
  return false;
}

void noteKilled(WorkerPool& pool, Worker& slot, const FetchJob& job) {
  pool.newsrc().markRead(job.group, job.number);
  markCopies(pool, job);
  pool.report().logLine(true, "%s: article killed in %s:\n%s\n",
                        pool.programName(), job.group.c_str(),
                        killedText(pool.programName(), job.killReason).c_str());
  pool.addArticleKilled();
  slot.failCount = 0;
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

namespace {

// What a fetched request leaves: the article in the packet and marked, a
// kill or a miss noted, or a failure logged. article holds a Fetched
// article. Unsettled: the article stays to be fetched again (its copy
// failed, or the run ends), the connection is in order.
enum class Settled { Done, Unsettled, SkipDue, Broken };
Settled settleArticle(WorkerPool& pool, Worker& slot, const FetchJob& job,
                      MemoryStream* article, bool defersSkip) {
  NntpSession& session = slot.session;
  switch (job.result) {
    case FetchResult::Fetched: {
      slot.failCount = 0;
      const long bytes = article->tell();  // its size, as writeArticle takes it
      if (!commitArticle(pool, job, article)) return Settled::Unsettled;
      pool.addArticleRead(bytes);
      return Settled::Done;
    }
    case FetchResult::Killed:
      noteKilled(pool, slot, job);
      return Settled::Done;
    case FetchResult::Unavailable:
      return noteUnavailable(pool, slot, job, defersSkip) ? Settled::SkipDue
                                                          : Settled::Done;
    case FetchResult::Failed:
      break;
  }
  // After the abort the connection did not fail by itself: the worker
  // keeps its state (and counts as connected in the statistics).
  if (isRunAborted() || pool.noteLoginFailure(session))
    return Settled::Unsettled;
  pool.report().logLine(true, "%s: %s: %s\n", pool.programName(),
                        job.group.c_str(), session.errorText().c_str());
  pool.noteFailure();  // the article stays unread
  return Settled::Broken;
}

}  // namespace

bool articleJob(WorkerPool& pool, int w, FetchJob job) {
  Worker& slot = pool.worker(w);
  NntpSession& session = slot.session;
  pool.setState(w, WorkerState::Working);
  job.result =
      isRunAborted() ? FetchResult::Failed : session.fetchArticle(&job);
  pool.addProcessed(1);
  const Settled settled =
      settleArticle(pool, slot, job, &session.buffer(), false);
  const bool isBroken = settled == Settled::Broken;
  const bool isSettled =
      settled == Settled::Done || settled == Settled::SkipDue;
  if (isBroken) {
    pool.setState(w, WorkerState::Failed);
  } else {
    pool.setState(
        w, pool.isOwnThread(w) ? WorkerState::GroupWork : WorkerState::Idle);
  }
  pool.setJobDone();
  return isSettled;
}

void countLinesJob(WorkerPool& pool, int w, long first, long last) {
  MutexLock xhdr(pool.xhdrLock());
  pool.setState(w, WorkerState::GroupWork);
  NntpSession& session = pool.session(w);
  bool isWhole = true;
  bool isStopped = false;
  std::string group;
  if (last - first >= kMinLinesListing && !isRunAborted()) {
    long next = first;
    Newsrc& newsrc = pool.newsrc();
    isWhole = session.xhdr(
        "LINES", first, last, [&](XhdrKind kind, std::string_view text) {
          if (kind == XhdrKind::Group) {
            group.assign(text);
          } else if (const long n = leadingNumber(text);
                     kind == XhdrKind::Line && n >= next && n <= last) {
            // A line out of order, outside the range asked for or without
            // a number marks nothing (nor can n + 1 overflow).
            newsrc.markRangeRead(group, next, n - 1);
            next = n + 1;
          }
          // The final wait has begun: the rest is not worth the time.
          isStopped = pool.isDrainStarted();
          return !isStopped;
        });
  }
  if (isWhole) {
    pool.setState(w, WorkerState::Idle);
  } else if (isStopped || isRunAborted()) {
    pool.setState(w, WorkerState::Broken);  // out of step, not failed
  } else {
    // The listing broke off: the connection is gone; the articles go to
    // the other workers.
    pool.report().logLine(true, "%s: %s: %s\n", pool.programName(),
                          group.c_str(), session.errorText().c_str());
    pool.setState(w, WorkerState::Failed);
  }
  pool.setJobDone();
}

ArticleFeed::ArticleFeed(WorkerPool& pool, std::string group, bool headFirst,
                         long first, long last)
    : pool_(pool),
      group_(std::move(group)),
      headFirst_(headFirst),
      last_(last),
      next_(first) {}

bool ArticleFeed::take(FetchJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isOver_ || next_ > last_ || pool_.mustStop()) {
    isOver_ = true;
    return false;
  }
  const long found =
      std::min(pool_.newsrc().nextUnread(group_, next_), last_ + 1);
  pool_.addProcessed(found - next_);  // the read ones passed over
  next_ = found + 1;
  if (found > last_) {
    isOver_ = true;
    return false;
  }
  job->group = group_;
  job->number = found;
  job->headFirst = headFirst_;
  job->scorer = pool_.scorer();
  return true;
}

bool ArticleFeed::isOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  return isOver_ || next_ > last_;
}

namespace {

// One worker's requests in flight, oldest first: each request is sent when
// it is taken, its answer read when it is the oldest. A HEAD answer whose
// header scoring keeps sends the BODY request at once (it goes to the back,
// its answer comes after those already asked for) and keeps the header in
// a buffer of its own until then; ARTICLE answers are read into the
// session's buffer and committed before the next answer is read.
class ArticleWindow {
 public:
  ArticleWindow(WorkerPool& pool, int w, ArticleFeed& feed,
                const std::function<bool()>& yield)
      : pool_(pool),
        slot_(pool.worker(w)),
        session_(slot_.session),
        feed_(feed),
        yield_(yield),
        window_(pool.options().pipelining ? kArticleWindow : 1) {}

  // False when the connection failed (logged and noted).
  bool run() {
    if (!startGroup()) return false;
    for (;;) {
      if (!fill()) return false;
      if (isGroupAnswerDue_) {
        if (!readGroupAnswer()) return false;
        continue;
      }
      if (!inFlight_.empty()) {
        if (!readOldest()) return false;
        continue;
      }
      if (isSkipDue_) {
        isSkipDue_ = false;
        stepOver();
        continue;
      }
      if (isLoginDue_) {
        isLoginDue_ = false;
        if (!fetchAfterLogin()) return false;
        continue;
      }
      // After a refused login (the operation stopped) nothing more.
      if (retries_.empty() || pool_.mustStop()) return true;
    }
  }

 private:
  struct Request {
    FetchJob job;
    std::unique_ptr<MemoryStream> header;  // HEAD first: its own buffer
  };

  // With -P the GROUP goes out ahead of the first requests (a client may
  // pipeline it, RFC 3977 section 3.5), one at a time otherwise.
  bool startGroup() {
    if (session_.currentGroup() == feed_.group()) return true;
    if (window_ == 1) return selectGroup();
    if (!session_.sendGroupRequest(feed_.group())) return failGroup();
    isGroupAnswerDue_ = true;
    return true;
  }

  bool selectGroup() {
    if (session_.selectGroup(feed_.group()) == SelectResult::Selected)
      return true;
    return failGroup();
  }

  // The answer to the GROUP sent ahead. Another than 211 (a 480 that asks
  // for a login, a refusal): the requests sent after it were answered for
  // no group of ours; their answers are dropped, and they go out again
  // after a GROUP one at a time, which logs in on a 480 and, refused
  // again, fails the worker as without -P.
  bool readGroupAnswer() {
    isGroupAnswerDue_ = false;
    const SelectResult result = session_.readGroupAnswer();
    if (result == SelectResult::Selected) return true;
    if (result == SelectResult::Failed) return failGroup();
    for (Request& request : inFlight_) {
      if (!session_.dropFetchAnswer()) return fail(&request.job);
    }
    while (!inFlight_.empty()) {
      retries_.push_front(std::move(inFlight_.back()));
      inFlight_.pop_back();
    }
    return selectGroup();
  }

  // As fetchArticle fails on a failed GROUP: the first request stays unread,
  // and with it the rest of the window.
  bool failGroup() {
    if (!inFlight_.empty()) return fail(&inFlight_.front().job);
    if (!retries_.empty()) return fail(&retries_.front().job);
    FetchJob job;
    if (!feed_.take(&job)) return true;  // nothing was to be fetched
    return fail(&job);
  }

  // Takes and sends requests up to the window, unless a skip-ahead or a
  // login waits for the window to empty. False when a send failed.
  bool fill() {
    while (!isSkipDue_ && !isLoginDue_ &&
           static_cast<int>(inFlight_.size()) < window_) {
      Request request;
      if (!retries_.empty() && !pool_.mustStop()) {
        // Asked again now that the login is done.
        request = std::move(retries_.front());
        retries_.pop_front();
        request.job.isBodyDue = false;
        if (!send(std::move(request))) return false;
        continue;
      }
      if (isFeedDone_ || isRunAborted() || (yield_ && yield_())) {
        isFeedDone_ = true;
        return true;
      }
      // Under a size limit the window opens only as far as what is left.
      if (pool_.isShareAsked(inFlight_.size())) return true;
      if (!feed_.take(&request.job)) {
        isFeedDone_ = true;
        return true;
      }
      if (request.job.headFirst) {
        request.header = std::make_unique<MemoryStream>();
        (void)request.header->openTemp();  // always true
        request.job.buffer = request.header.get();
      }
      if (!send(std::move(request))) return false;
    }
    return true;
  }

  // Once the window is empty after ten misses in a row: NEXT from the
  // last article read finds the next one, unless an article came
  // meanwhile (the misses have ended) or the connection read beyond the
  // last miss (NEXT would step over numbers not asked for here).
  void stepOver() {
    if (slot_.failCount < kSkipAheadFailures ||
        session_.currentArticle() > skipNumber_)
      return;
    stepOverMissing(pool_, slot_, feed_.group(), skipNumber_);
  }

  bool send(Request request) {
    if (session_.sendFetchRequest(request.job)) {
      inFlight_.push_back(std::move(request));
      return true;
    }
    // The connection ended. A refusal of the GROUP sent ahead, read
    // before the end, says why (readGroupAnswer leaves it as the error).
    if (isGroupAnswerDue_) {
      isGroupAnswerDue_ = false;
      (void)session_.readGroupAnswer();
    }
    return fail(&request.job);
  }

  // job's request (or its GROUP) did not go out: the connection failed, and it
  // and every request after it stay unread (none waits for an answer that
  // cannot come).
  bool fail(FetchJob* job) {
    job->result = FetchResult::Failed;
    pool_.addProcessed(1);
    return settleArticle(pool_, slot_, *job, nullptr, false) != Settled::Broken;
  }

  bool readOldest() {
    Request request = std::move(inFlight_.front());
    inFlight_.pop_front();
    FetchJob& job = request.job;
    switch (session_.readFetchAnswer(&job)) {
      case FetchAnswer::BodyDue:
        return send(std::move(request));
      case FetchAnswer::LoginWanted:
        // The requests after it are answered first; then the first one
        // that met the login goes alone, through the login, and the rest
        // are asked again.
        if (retries_.empty()) isLoginDue_ = true;
        retries_.push_back(std::move(request));
        return true;
      case FetchAnswer::Done:
        break;
    }
    return settle(job);
  }

  bool settle(const FetchJob& job) {
    pool_.addProcessed(1);
    MemoryStream* article =
        job.buffer != nullptr ? job.buffer : &session_.buffer();
    switch (settleArticle(pool_, slot_, job, article, true)) {
      case Settled::Done:
      case Settled::Unsettled:
        return true;
      case Settled::SkipDue:
        isSkipDue_ = true;
        skipNumber_ = job.number;
        return true;
      case Settled::Broken:
        return false;
    }
    return false;
  }

  // The first request that met a login: asked again alone, logging in
  // first, as fetchArticle does.
  bool fetchAfterLogin() {
    if (pool_.mustStop()) return true;
    Request request = std::move(retries_.front());
    retries_.pop_front();
    FetchJob& job = request.job;
    job.result = session_.fetchAfterLogin(&job);
    return settle(job);
  }

  WorkerPool& pool_;
  Worker& slot_;
  NntpSession& session_;
  ArticleFeed& feed_;
  const std::function<bool()>& yield_;
  std::deque<Request> inFlight_;
  const int window_;
  std::deque<Request> retries_;  // met a login; to be asked again
  bool isFeedDone_ = false;
  bool isGroupAnswerDue_ = false;  // the GROUP went out ahead of the window
  bool isLoginDue_ = false;        // once the window is empty
  bool isSkipDue_ = false;
  long skipNumber_ = 0;
};

}  // namespace

void articleWindowJob(WorkerPool& pool, int w, ArticleFeed& feed,
                      const std::function<bool()>& yield) {
  pool.setState(w, WorkerState::Working);
  const bool isWhole = ArticleWindow(pool, w, feed, yield).run();
  if (!isWhole) {
    pool.setState(w, WorkerState::Failed);
  } else {
    pool.setState(
        w, pool.isOwnThread(w) ? WorkerState::GroupWork : WorkerState::Idle);
  }
  pool.setJobDone();
}

namespace {

// Once the final wait has begun, one own-connection group job at a time
// hands the rest of its group to every idle worker: it takes the pool's
// dispatch lock (without waiting) and keeps it until its group ends.
class DispatchHandover {
 public:
  explicit DispatchHandover(WorkerPool& pool) : pool_(pool) {}
  ~DispatchHandover() {
    if (isHeld_) pool_.dispatchLock().unlock();
  }
  DispatchHandover(const DispatchHandover&) = delete;
  DispatchHandover& operator=(const DispatchHandover&) = delete;

  // True when this group job has just taken the handover.
  bool take() {
    if (isHeld_ || !pool_.isDrainStarted()) return false;
    isHeld_ = pool_.dispatchLock().tryLock();
    return isHeld_;
  }
  bool isHeld() const { return isHeld_; }

 private:
  WorkerPool& pool_;
  bool isHeld_ = false;
};

// One group's walk over its unread numbers: find the next unread, hand it
// out (or read it on the group's own worker), wait for a worker when none
// is free. Returns from run when every number was handed out or read.
class GroupWalk {
 public:
  GroupWalk(WorkerPool& pool, int w, const std::string& name, bool headFirst,
            long last, bool own, DispatchHandover* handover)
      : pool_(pool),
        w_(w),
        name_(name),
        headFirst_(headFirst),
        last_(last),
        own_(own),
        handover_(handover) {}

  // Whether the walk still reads on its own worker (no handover came).
  bool isOwn() const { return own_; }

  void run(long firstUnread) {
    if (pool_.options().pipelining || !own_) {
      runFed(firstUnread);
      return;
    }
    next_ = firstUnread;
    for (;;) {
      const unsigned long seen = pool_.jobsEnded();
      if (!hasPending_) hasPending_ = findNextUnread();
      if (!hasPending_ && isFinished()) return;
      if (own_ && handover_->take()) {
        // The rest of this group goes to every idle worker, this one too.
        own_ = false;
        pool_.setState(w_, WorkerState::Idle);
      }
      if (!hasPending_) {
        waitForJob(seen);
        continue;
      }
      // Marked meanwhile (line counting, a skip-ahead, an Xref)? Then on.
      if (pool_.newsrc().isRead(name_, pending_)) {
        hasPending_ = false;
        continue;
      }
      if (!handOut()) waitForJob(seen);
      if (pool_.mustStop()) {
        // Mended: a number found but not yet handed out is not handed
        // out either (the walk would go on past the group's end).
        next_ = last_ + 1;
        hasPending_ = false;
      }
      if (!own_ && hasPending_ && !pool_.anyWorkerUsable()) {
        pool_.noteFailure();  // no connection is left for the rest
        return;
      }
    }
  }

 private:
  // The group's numbers come from one feed that every worker on the group
  // takes from itself, so an article does not go from the walk's thread to
  // a worker's and back: each idle worker gets a window job on the feed
  // (one request at a time, or with -P a window of them in flight). In
  // own-connection mode (-P only; otherwise the walk reads its articles
  // itself) the window job runs here and ends early when the handover
  // comes.
  void runFed(long firstUnread) {
    auto feed = std::make_shared<ArticleFeed>(pool_, name_, headFirst_,
                                              firstUnread, last_);
    const std::function<bool()> yield = [this] { return handover_->take(); };
    for (;;) {
      const unsigned long seen = pool_.jobsEnded();
      if (feed->isOver() || pool_.mustStop()) {
        if (isFinished()) return;
        waitForJob(seen);
        continue;
      }
      if (own_) {
        if (const WorkerState s = pool_.state(w_);
            s == WorkerState::Failed || s == WorkerState::Broken)
          return;  // the connection is dead: the rest of the group waits
        pool_.setState(w_, WorkerState::Reserved);
        pool_.setOwnThread(w_, true);
        articleWindowJob(pool_, w_, *feed, yield);
        if (handover_->isHeld()) {
          // The rest of this group goes to every idle worker, this one too.
          own_ = false;
          if (pool_.state(w_) == WorkerState::GroupWork)
            pool_.setState(w_, WorkerState::Idle);
        }
        continue;
      }
      const int w2 = pool_.grabIdleWorker(false, WorkerState::Reserved);
      if (w2 >= 0) {
        pool_.setOwnThread(w2, false);
        pool_.startJobThread([pool = &pool_, w2, feed] {
          articleWindowJob(*pool, w2, *feed, {});
        });
        continue;
      }
      waitForJob(seen);
      if (!pool_.anyWorkerUsable()) {
        pool_.noteFailure();  // no connection is left for the rest
        return;
      }
    }
  }

  // Sets pending_ to the next unread number from next_, counting the read
  // ones passed as processed. False when the group has no more.
  bool findNextUnread() {
    if (next_ > last_) return false;
    const long found =
        std::min(pool_.newsrc().nextUnread(name_, next_), last_ + 1);
    pool_.addProcessed(found - next_);
    next_ = found;
    pending_ = found;
    return found <= last_;
  }

  // With nothing left to hand out: own-connection mode is done; in
  // dispatching mode the group is done once some worker is idle, or when
  // none can become idle any more.
  bool isFinished() {
    if (own_ || pool_.grabIdleWorker(false, WorkerState::NotStarted) >= 0)
      return true;
    // Mended: with no usable worker left nobody would become idle.
    return isRunAborted() || !pool_.anyWorkerUsable();
  }

  // Hands the pending number out as an article job (or reads it on the
  // group's own worker). False when no worker was free.
  bool handOut() {
    FetchJob job;
    job.group = name_;
    job.number = pending_;
    job.headFirst = headFirst_;
    job.scorer = pool_.scorer();
    if (!own_) {
      const int w2 = pool_.grabIdleWorker(false, WorkerState::Reserved);
      if (w2 < 0) return false;
      pool_.setOwnThread(w2, false);
      pool_.startJobThread([pool = &pool_, w2, job = std::move(job)]() mutable {
        (void)articleJob(*pool, w2, std::move(job));  // the walk goes on
      });
    } else if (const WorkerState s = pool_.state(w_);
               s == WorkerState::Failed || s == WorkerState::Broken) {
      // The connection is dead: the rest of the group waits.
      next_ = last_;
    } else {
      pool_.setState(w_, WorkerState::Reserved);
      pool_.setOwnThread(w_, true);
      (void)articleJob(pool_, w_, std::move(job));  // the walk goes on
    }
    next_ = std::max(next_, pending_) + 1;
    hasPending_ = false;
    return true;
  }

  void waitForJob(unsigned long seen) {
    (void)pool_.waitJobDone(kJobWaitMs, seen);
  }

  WorkerPool& pool_;
  const int w_;
  const std::string& name_;
  const bool headFirst_;
  const long last_;
  bool own_;
  DispatchHandover* handover_;
  long next_ = 0;  // where the search for unread goes on
  // A number found unread and not yet handed out.
  bool hasPending_ = false;
  long pending_ = 0;
};

// The unread count that processGroup reports: the size of the unread
// range, or the server's count when that is smaller and not the range.
long unreadCount(long count, long first, long last, long firstUnread) {
  long unread = std::max(last - firstUnread + 1, 0L);
  if (count != last - first + 1 && count < unread) unread = count;
  return unread;
}

}  // namespace

SelectResult selectOnSomeWorker(WorkerPool& pool, int* w,
                                const std::string& group, long* count,
                                long* first, long* last) {
  for (;;) {
    NntpSession& session = pool.session(*w);
    const SelectResult result = session.selectGroup(group, count, first, last);
    if (result != SelectResult::Failed || isRunAborted()) return result;
    // The connection broke: this worker is done, another takes the group.
    pool.report().logLine(true, "%s: %s: %s\n", pool.programName(),
                          group.c_str(), session.errorText().c_str());
    const bool own = pool.isOwnThread(*w);
    pool.setState(*w, WorkerState::Failed);
    *w = pool.grabIdleWorker(true, WorkerState::Reserved);
    if (*w < 0) {
      if (!isRunAborted()) pool.noteFailure();  // no connection is left
      return result;
    }
    pool.setOwnThread(*w, own);
    if (own) pool.setState(*w, WorkerState::GroupWork);
  }
}

void reportUnselected(WorkerPool& pool, const std::string& group,
                      const NntpSession& session, SelectResult result) {
  if (isRunAborted() || result == SelectResult::Failed) return;
  if (pool.noteLoginFailure(session)) return;
  if (result == SelectResult::NoSuchGroup) {
    pool.report().logLine(
        true, "cannot select %s:\n\t%s\n\tunsubscribe group manually\n",
        group.c_str(), session.errorText().c_str());
    pool.report().setReportWanted();
    return;
  }
  // Mended: the server has the group but did not let us read it; leaving
  // the group is no remedy, and its articles stay unread.
  pool.report().logLine(true, "cannot select %s:\n\t%s\n", group.c_str(),
                        session.errorText().c_str());
  pool.noteFailure();
}

void processGroup(WorkerPool& pool, int w, const std::string& name) {
  pool.addGroupJobs(1);
  long count = 0;
  long first = 0;
  long last = 0;
  const SelectResult selected =
      selectOnSomeWorker(pool, &w, name, &count, &first, &last);
  if (selected != SelectResult::Selected) {
    if (w >= 0) {
      reportUnselected(pool, name, pool.session(w), selected);
      pool.setState(w, WorkerState::Idle);
    }
  } else {
    const bool own = pool.isOwnThread(w);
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
      pool.startJobThread([&pool, w, firstUnread, last] {
        countLinesJob(pool, w, firstUnread, last);
      });
    }
    DispatchHandover handover(pool);
    GroupWalk walk(pool, w, name, headFirst, last, own, &handover);
    walk.run(firstUnread);
    // A connection that failed in the group stays failed.
    const WorkerState s = pool.state(w);
    if (walk.isOwn() && s != WorkerState::Failed && s != WorkerState::Broken)
      pool.setState(w, WorkerState::Idle);
  }
  pool.addGroupJobs(-1);
  pool.setJobDone();
}
