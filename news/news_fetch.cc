// How news is fetched. The dispatching runs on the caller's thread: it
// takes an idle worker for each subscribed group (or each request of the
// commands file) and runs the group job there (strategies 0 and 1) or on a
// thread of its own (strategy 2); the group jobs hand the articles out to
// idle workers. At the end the dispatcher waits until every job has ended,
// closes the connections on a thread of its own while it prints the
// statistics, and writes the newsrc back once the packet is on disk.

#include "news/news_fetch.h"

#include <errno.h>
#include <unistd.h>

#include <memory>

#include "base/file_replace.h"
#include "base/file_stream.h"
#include "base/format.h"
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
// newsrc. Failed when no worker was left.
SelectResult selectRequestedGroup(WorkerPool& pool, const std::string& group) {
  int w = pool.grabIdleWorker(true, WorkerState::Reserved);
  if (w < 0) {
    if (!isRunAborted()) pool.noteFailure();
    return SelectResult::Failed;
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
  if (selected != SelectResult::Selected) return selected;
  Newsrc& newsrc = pool.newsrc();
  if (!newsrc.contains(group) && newsrc.addGroup(group, true)) {
    pool.report().logLine(true, "%s added to %s\n", group.c_str(),
                          pool.options().newsrcPath.c_str());
    pool.report().setReportWanted();
  }
  newsrc.setBounds(group, first, last);
  pool.report().logLine(true, "%s: %s selected\n", pool.programName(),
                        group.c_str());
  return SelectResult::Selected;
}

// The commands file of a run: its requests, and those of them that were
// not served. Lives until every job has ended.
struct CommandsRun {
  std::string path;
  std::vector<CommandsEntry> entries;
  std::unique_ptr<UnservedRequests> unserved;  // made with entries
  bool isRead = false;   // the file was there and read: commands mode
  bool isWhole = false;  // read to its end
};

// Hands article number of request entry to the next idle worker; the job
// keeps the number in *unserved unless it settles the article. False, with
// nothing handed out, when the operation stops or no worker is left.
bool handOutRequested(WorkerPool& pool, const CommandsEntry& request,
                      std::size_t entry, long number,
                      UnservedRequests* unserved) {
  for (;;) {
    const unsigned long seen = pool.jobsEnded();
    const int w = pool.grabIdleWorker(false, WorkerState::Reserved);
    if (w >= 0) {
      FetchJob job;
      job.group = request.group;
      job.number = number;
      pool.setOwnThread(w, false);
      pool.startJobThread(
          [&pool, w, job = std::move(job), entry, number, unserved]() mutable {
            if (!articleJob(pool, w, std::move(job)))
              unserved->keep(entry, number, number);
          });
      return true;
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

// Serves request entry. Returns false when the operation stopped in it
// (the size limit, a failure that ends it); what was not handed out is
// then kept, with every later request.
bool serveRequest(WorkerPool& pool, const CommandsEntry& request,
                  std::size_t entry, UnservedRequests* unserved) {
  if (request.group.empty()) return true;
  const SelectResult selected = selectRequestedGroup(pool, request.group);
  if (selected != SelectResult::Selected) {
    // Mended: only a server that does not have the group ends a request;
    // after any other failure it is asked again by the next run.
    if (selected != SelectResult::NoSuchGroup) unserved->keepWhole(entry);
    return true;
  }
  Newsrc& newsrc = pool.newsrc();
  for (std::size_t r = 0; r < request.ranges.size(); ++r) {
    const RequestedRange& range = request.ranges[r];
    const long high = range.high < range.low ? range.low : range.high;
    for (long n = range.low; n <= high; ++n) {
      if (newsrc.isRead(request.group, n)) continue;
      if (!handOutRequested(pool, request, entry, n, unserved)) {
        unserved->keepRest(entry, r, n);
        return false;
      }
      if (pool.mustStop()) {
        unserved->keepRest(entry, r, n + 1);
        return false;
      }
    }
  }
  // The request is complete once some worker is idle again.
  pool.waitUntil([&pool] {
    return pool.grabIdleWorker(false, WorkerState::NotStarted) >= 0 ||
           !pool.anyWorkerUsable() || isRunAborted();
  });
  return true;
}

// Serves the requests of the commands file; what is not served goes into
// run->unserved.
void serveCommands(WorkerPool& pool, CommandsRun* run,
                   ReadingStrategy strategy) {
  const std::vector<CommandsEntry>& entries = run->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CommandsEntry& entry = entries[i];
    if (!entry.illWord.empty()) {
      pool.report().logLine(true, "%s: ill command in %s file: %s\n",
                            pool.programName(), kCommandsFileName,
                            entry.illWord.c_str());
      pool.report().setReportWanted();
    } else {
      if (!serveRequest(pool, entry, i, run->unserved.get())) return;
      if (strategy == ReadingStrategy::GroupByGroup) waitUntilNoneBusy(pool);
    }
    if (pool.mustStop()) {
      run->unserved->keepRest(i, entry.ranges.size(), 0);  // the later ones
      return;
    }
  }
}

// Reads the commands file of the packet directory. False when there is
// none (or it cannot be opened); *isWhole tells whether it was read to its
// end.
bool readCommandsFile(const std::string& path, std::string* text,
                      bool* isWhole) {
  FileStream file;
  if (!file.open(path.c_str(), FileStream::kRead, false, false)) return false;
  std::string line;
  while (text->size() < kMaxCommandsFileBytes &&
         file.readLine(&line, kMaxCommandsFileBytes, true)) {
    text->append(line);
    text->push_back('\n');
  }
  *isWhole = text->size() < kMaxCommandsFileBytes && file.readError() == 0;
  file.close();
  return true;
}

ReadingStrategy strategyOf(int strategy) {
  if (strategy == 0) return ReadingStrategy::GroupByGroup;
  if (strategy == 2) return ReadingStrategy::OwnConnection;
  return ReadingStrategy::Overlapping;
}

void serveOrWalk(WorkerPool& pool, ReadingStrategy strategy, CommandsRun* run) {
  run->path = pool.report().directory() + kCommandsFileName;
  std::string text;
  run->isRead = readCommandsFile(run->path, &text, &run->isWhole);
  if (!run->isRead) {
    pool.setCommandsMode(false);
    walkGroups(pool, strategy);
    return;
  }
  run->entries = parseCommandsFile(text);
  run->unserved = std::make_unique<UnservedRequests>(&run->entries);
  pool.setCommandsMode(true);
  serveCommands(pool, run, strategy);
}

// Once every job has ended and the packet is on disk: the commands file
// keeps only the requests that were not served, and goes when none is
// left. Read-only mode, a signal and a file not read whole leave it as it
// was. False (logged) when it could not be replaced.
bool rewriteCommandsFile(WorkerPool& pool, CommandsRun* run) {
  if (!run->isRead || !run->isWhole || pool.options().readOnly ||
      isRunAborted()) {
    return true;
  }
  // The served articles reach the disk before their requests go.
  if (!pool.report().flushToDisk()) return true;  // logged with the newsrc
  const std::string text = run->unserved->text();
  if (text.empty()) {
    (void)::unlink(run->path.c_str());
    return true;
  }
  const long count = run->unserved->count();
  pool.report().logLine(
      true, "%s: %ld requested article%s not fetched, kept in %s\n",
      pool.programName(), count, count == 1 ? "" : "s", kCommandsFileName);
  if (replaceFile(run->path, text, FileReplaceOptions{.isBinary = false}))
    return true;
  const std::string error = systemErrorText(errno);
  pool.report().errorLine("%s: cannot write %s: %s\n", pool.programName(),
                          run->path.c_str(), error.c_str());
  return false;
}

}  // namespace

bool fetchNews(WorkerPool& pool, int strategyNumber) {
  NewsOperation operation;
  operation.name = "getNews";
  operation.connections = pool.threads();
  operation.loadsScoreFile = true;
  operation.countsArticles = true;
  operation.checkpointsNewsrc = true;
  CommandsRun commands;
  const bool isDone = runNewsOperation(pool, operation, [&] {
    if (pool.options().addNewGroups) {
      const int w = pool.grabIdleWorker(true, WorkerState::Reserved);
      if (w >= 0) pool.startJobThread([&pool, w] { newGroupsJob(pool, w); });
    }
    (void)pool.grabIdleWorker(true, WorkerState::NotStarted);
    pool.startProgressDisplay();
    pool.resetArticleCounts();
    serveOrWalk(pool, strategyOf(strategyNumber), &commands);
  });
  if (!rewriteCommandsFile(pool, &commands)) pool.noteFailure();
  return isDone && !pool.hasFailed();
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

NewsEngine& engine() {
  // Built once by the main thread at the first news operation; never
  // destroyed, since a signal may end the run while workers still use it.
  static NoDestructor<NewsEngine> instance(runOptions());
  return instance.value;
}

WorkerPool& runPool() {
  NewsEngine& news = engine();
  setNewsrcWriter([](const PacketFlush& flushPacket) {
    (void)writeNewsrcOnSignal(engine().pool, flushPacket);  // logged
  });
  return news.pool;
}

}  // namespace

bool writeNewsrcOnSignal(WorkerPool& pool, const PacketFlush& flushPacket) {
  bool isLocked = false;
  for (int waited = 0; waited < kCommitWaitMs; waited += kCommitPollMs) {
    isLocked = pool.commitLock().tryLock();
    if (isLocked) break;
    sleepMilliseconds(kCommitPollMs);
  }
  pool.closeCommits();
  // An article stuck in its commit: better the old newsrc (the articles
  // come again) than one that may mark an article not in the packet.
  if (!isLocked) return false;
  // The flush comes after the commits are closed: an article committed
  // after it would be marked read by the newsrc below without being on
  // disk.
  const bool isWritten = flushPacket() && pool.newsrc().write();
  pool.commitLock().unlock();
  return isWritten;
}

bool getNews(int strategy) { return fetchNews(runPool(), strategy); }

bool sumNews() { return summarizeNews(runPool()); }

bool catchupNews(int keep) { return catchUpGroups(runPool(), keep); }

int getNewsStatus() { return queryNewsStatus(runPool()); }
