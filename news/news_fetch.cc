// How news is fetched. The dispatching runs on the caller's thread: it
// takes an idle worker for each subscribed group (or each request of the
// commands file) and runs the group job there (strategies 0 and 1) or on a
// thread of its own (strategy 2); the group jobs hand the articles out to
// idle workers. At the end the dispatcher waits until every job has ended,
// closes the connections on a thread of its own while it prints the
// statistics, and writes the newsrc back once the packet is on disk.

#include "news/news_fetch.h"

#include <unistd.h>

#include "base/file_stream.h"
#include "base/no_destructor.h"
#include "news/commands_file.h"
#include "news/group_jobs.h"
#include "news/news_operations.h"
#include "run/run_control.h"

namespace {

// A commands file is read whole; a longer one is served up to this size.
constexpr std::size_t kMaxCommandsFileBytes = 16 * 1024 * 1024;

void waitUntilNoneBusy(WorkerPool& pool) {
  pool.waitUntil(
      [&pool] { return !pool.anyWorkerBusy(false, pool.threads()); });
}

// Walks the subscribed groups in newsrc order.
void walkGroups(WorkerPool& pool, ReadingStrategy strategy) {
  Newsrc& newsrc = pool.newsrc();
  for (std::optional<std::string> group = newsrc.firstSubscribed(); group;
       group = newsrc.nextSubscribed(*group)) {
    const int w = pool.grabIdleWorker(true, WorkerState::Reserved);
    if (w < 0) {
      // No connection left for this group and the rest.
      if (!isRunAborted()) pool.noteFailure();
      return;
    }
    if (pool.mustStop()) {
      pool.setState(w, WorkerState::Idle);
      return;
    }
    if (strategy == ReadingStrategy::OwnConnection) {
      pool.setOwnThread(w, true);
      pool.setState(w, WorkerState::GroupWork);
      pool.startJobThread(
          [&pool, w, name = *group] { processGroup(pool, w, name); });
    } else {
      pool.setOwnThread(w, false);
      processGroup(pool, w, *group);
      if (strategy == ReadingStrategy::GroupByGroup) waitUntilNoneBusy(pool);
    }
    if (pool.mustStop()) return;
  }
}

// Selects the group of a request on some worker and registers it in the
// newsrc. False when the request is to be skipped.
bool selectRequestedGroup(WorkerPool& pool, const std::string& group) {
  int w = pool.grabIdleWorker(true, WorkerState::Reserved);
  if (w < 0) {
    if (!isRunAborted()) pool.noteFailure();
    return false;
  }
  pool.setOwnThread(w, false);
  long first = 0;
  long last = 0;
  const SelectResult selected =
      selectOnSomeWorker(pool, &w, group, nullptr, &first, &last);
  if (w >= 0) {
    if (selected != SelectResult::Selected)
      reportUnselected(pool, group, pool.session(w), selected);
    pool.setState(w, WorkerState::Idle);
  }
  if (selected != SelectResult::Selected) return false;
  Newsrc& newsrc = pool.newsrc();
  if (!newsrc.contains(group) && newsrc.addGroup(group, true)) {
    pool.report().logLine(true, "%s added to %s\n", group.c_str(),
                          pool.options().newsrcPath.c_str());
    pool.report().setReportWanted();
  }
  newsrc.setBounds(group, first, last);
  pool.report().logLine(true, "%s: %s selected\n", pool.programName(),
                        group.c_str());
  return true;
}

// Hands article number of group to the next idle worker. False when the
// size limit stopped the request (or no worker is left).
bool handOutRequested(WorkerPool& pool, const std::string& group, long number) {
  for (;;) {
    const unsigned long seen = pool.jobsEnded();
    const int w = pool.grabIdleWorker(false, WorkerState::Reserved);
    if (w >= 0) {
      FetchJob job;
      job.group = group;
      job.number = number;
      pool.setOwnThread(w, false);
      pool.startJobThread([&pool, w, job = std::move(job)]() mutable {
        articleJob(pool, w, std::move(job));
      });
      return !pool.mustStop();
    }
    pool.setProgressTotal(number);
    (void)pool.waitJobDone(kJobWaitMs, seen);
    if (pool.mustStop()) return false;
    if (!pool.anyWorkerUsable()) {
      pool.noteFailure();  // no connection is left for the rest
      return false;
    }
  }
}

// Serves one request. Returns false when the size limit stopped it.
bool serveRequest(WorkerPool& pool, const CommandsEntry& request) {
  if (request.group.empty()) return true;
  if (!selectRequestedGroup(pool, request.group)) return true;
  Newsrc& newsrc = pool.newsrc();
  for (const RequestedRange& range : request.ranges) {
    const long high = range.high < range.low ? range.low : range.high;
    for (long n = range.low; n <= high; ++n) {
      if (newsrc.isRead(request.group, n)) continue;
      if (!handOutRequested(pool, request.group, n)) return false;
    }
  }
  // The request is complete once some worker is idle again.
  pool.waitUntil([&pool] {
    return pool.grabIdleWorker(false, WorkerState::NotStarted) >= 0 ||
           !pool.anyWorkerUsable() || isRunAborted();
  });
  return true;
}

// Serves the entries of the commands file. Returns false when the size
// limit (or a failure that stopped the operation) stopped it; the file
// then stays.
bool serveCommands(WorkerPool& pool, std::string_view text,
                   ReadingStrategy strategy) {
  for (const CommandsEntry& entry : parseCommandsFile(text)) {
    if (!entry.illWord.empty()) {
      pool.report().logLine(true, "%s: ill command in %s file: %s\n",
                            pool.programName(), kCommandsFileName,
                            entry.illWord.c_str());
      pool.report().setReportWanted();
    } else {
      if (!serveRequest(pool, entry)) return false;
      if (strategy == ReadingStrategy::GroupByGroup) waitUntilNoneBusy(pool);
    }
    if (pool.mustStop()) return false;
  }
  return true;
}

// Reads the commands file of the packet directory. False when there is
// none (or it cannot be opened).
bool readCommandsFile(const std::string& path, std::string* text) {
  FileStream file;
  if (!file.open(path.c_str(), FileStream::kRead, false, false)) return false;
  std::string line;
  while (text->size() < kMaxCommandsFileBytes &&
         file.readLine(&line, kMaxCommandsFileBytes, true)) {
    text->append(line);
    text->push_back('\n');
  }
  file.close();
  return true;
}

ReadingStrategy strategyOf(int strategy) {
  if (strategy == 0) return ReadingStrategy::GroupByGroup;
  if (strategy == 2) return ReadingStrategy::OwnConnection;
  return ReadingStrategy::Overlapping;
}

void serveOrWalk(WorkerPool& pool, ReadingStrategy strategy) {
  const std::string path = pool.report().directory() + kCommandsFileName;
  std::string text;
  if (!readCommandsFile(path, &text)) {
    pool.setCommandsMode(false);
    walkGroups(pool, strategy);
    return;
  }
  pool.setCommandsMode(true);
  const bool isWhole = serveCommands(pool, text, strategy);
  // Served requests go; a file stopped by the size limit stays for the
  // next run, and read-only mode changes nothing.
  if (isWhole && !pool.options().readOnly && !isRunAborted())
    (void)::unlink(path.c_str());
}

}  // namespace

bool fetchNews(WorkerPool& pool, int strategyNumber) {
  NewsOperation operation;
  operation.name = "getNews";
  operation.connections = pool.threads();
  operation.loadsScoreFile = true;
  operation.countsArticles = true;
  return runNewsOperation(pool, operation, [&pool, strategyNumber] {
    if (pool.options().addNewGroups) {
      const int w = pool.grabIdleWorker(true, WorkerState::Reserved);
      if (w >= 0) pool.startJobThread([&pool, w] { newGroupsJob(pool, w); });
    }
    (void)pool.grabIdleWorker(true, WorkerState::NotStarted);
    pool.startProgressDisplay();
    pool.resetArticleCounts();
    serveOrWalk(pool, strategyOf(strategyNumber));
  });
}

// --- The run's news objects and the driver's entry points ------------------

namespace {

struct NewsEngine {
  explicit NewsEngine(const RunOptions& options)
      : pool(options, newsrc, scoreFile, report()) {}
  Newsrc newsrc;
  ScoreFile scoreFile;
  WorkerPool pool;
};

// The signal path writes the newsrc only when no article is between its
// copy into the packet and its mark, and lets none begin afterwards.
constexpr int kCommitWaitMs = 2000;
constexpr int kCommitPollMs = 5;

NewsEngine& engine();

void writeNewsrcOnSignal() {
  WorkerPool& pool = engine().pool;
  bool isLocked = false;
  for (int waited = 0; waited < kCommitWaitMs; waited += kCommitPollMs) {
    isLocked = pool.commitLock().tryLock();
    if (isLocked) break;
    sleepMilliseconds(kCommitPollMs);
  }
  pool.closeCommits();
  // An article stuck in its commit: better the old newsrc (the articles
  // come again) than one that may mark an article not in the packet.
  if (!isLocked) return;
  (void)pool.newsrc().write();
  pool.commitLock().unlock();
}

NewsEngine& engine() {
  // Built once by the main thread at the first news operation; never
  // destroyed, since a signal may end the run while workers still use it.
  static NoDestructor<NewsEngine> instance(runOptions());
  return instance.value;
}

WorkerPool& runPool() {
  NewsEngine& news = engine();
  setNewsrcWriter(writeNewsrcOnSignal);
  return news.pool;
}

}  // namespace

bool getNews(int strategy) { return fetchNews(runPool(), strategy); }

bool sumNews() { return summarizeNews(runPool()); }

bool catchupNews(int keep) { return catchUpGroups(runPool(), keep); }

int getNewsStatus() { return queryNewsStatus(runPool()); }
