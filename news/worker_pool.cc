// How the pool works: every worker is a slot with an NntpSession and a
// state word. Connection threads open the sessions in parallel at the start
// of an operation; afterwards a worker's session is used only by the job
// that holds the worker, so the sessions need no lock. The states are
// plain atomic words; only the take of an idle worker (3 -> 4) is a test
// and a store under the statistics lock, so two dispatchers never take the
// same worker.
//
// A worker ends cooperatively: after the abort (stopRun) every network
// operation fails at once and the jobs return without writing anything
// further. The termination signals are taken by the driver's signal
// thread, so no worker thread needs a signal handler of its own.

#include "news/worker_pool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/console.h"
#include "base/format.h"
#include "base/line_socket.h"
#include "news/news_texts.h"
#include "news/newsrc_checkpoint.h"
#include "run/run_control.h"

namespace {

// True when standard output is a terminal whose locale speaks UTF-8: the
// spinner's box-drawing characters are then written in UTF-8.
bool isUtf8Terminal() {
  if (::isatty(1) != 1) return false;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = ::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return ::strcasestr(value, "utf-8") != nullptr ||
           ::strcasestr(value, "utf8") != nullptr;
  }
  return false;
}

bool isConnectedState(WorkerState state) {
  return state == WorkerState::Idle || state == WorkerState::Reserved ||
         state == WorkerState::Working || state == WorkerState::GroupWork;
}

}  // namespace

void JobThreads::start(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++runningJobs_;
  if (!free_.empty()) {
    Runner* runner = free_.back();
    free_.pop_back();
    runner->job = std::move(job);
    lock.unlock();
    runner->wake.notify_one();
    return;
  }
  runners_.push_back(std::make_unique<Runner>());
  Runner* runner = runners_.back().get();
  runner->job = std::move(job);
  lock.unlock();
  // Outside the lock: joinAll cannot reach this runner before the caller
  // (the dispatcher itself, or a job still running) is through.
  runner->thread.start([this, runner] { run(runner); });
}

void JobThreads::run(Runner* runner) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    runner->wake.wait(lock, [runner] {
      return static_cast<bool>(runner->job) || runner->isStopping;
    });
    if (!runner->job) return;
    std::function<void()> job = std::move(runner->job);
    runner->job = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the thread counts as free
    lock.lock();
    free_.push_back(runner);
    if (--runningJobs_ == 0) allEnded_.notify_all();
  }
}

void JobThreads::joinAll() {
  std::vector<std::unique_ptr<Runner>> runners;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    allEnded_.wait(lock, [this] { return runningJobs_ == 0; });
    for (const std::unique_ptr<Runner>& runner : runners_) {
      runner->isStopping = true;
      runner->wake.notify_one();
    }
    runners.swap(runners_);
    free_.clear();
  }
  for (const std::unique_ptr<Runner>& runner : runners) runner->thread.join();
}

int JobThreads::threadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(runners_.size());
}

int JobThreads::freeThreadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(free_.size());
}

WorkerPool::WorkerPool(const RunOptions& options, Newsrc& newsrc,
                       ScoreFile& scoreFile, ReportWriter& report)
    : options_(options),
      newsrc_(newsrc),
      scoreFile_(scoreFile),
      report_(report) {
  scorer_.score = [this](const std::string& group, const std::string& line) {
    return static_cast<long>(scoreFile_.scoreLine(group.c_str(), line.c_str()));
  };
}

WorkerPool::~WorkerPool() {
  jobs_.joinAll();
  progressThread_.join();
  closeThread_.join();
  for (Thread& thread : connectThreads_) thread.join();
}

// --- Connections ----------------------------------------------------------

void WorkerPool::startWorkers(int n) {
  for (int w = 0; w < n && w < kMaxThreads; ++w) {
    setState(w, WorkerState::Connecting);  // waitConnected sees it at once
    connectThreads_[static_cast<std::size_t>(w)].start(
        [this, w] { connectWorker(w); });
  }
}

void WorkerPool::connectWorker(int w) {
  Worker& slot = worker(w);
  const ServerUrl& server = options_.nntp[0];
  slot.session.setTls(server.isTls);  // an nntps URL
  slot.session.setStartTls(server.isStartTls);
  slot.session.setCompression(
      !options_.pipelining       ? NntpSession::Compression::Off
      : options_.compressOverTls ? NntpSession::Compression::AlsoTls
                                 : NntpSession::Compression::Plain);
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    setState(w, WorkerState::Connecting);
    if (isRunAborted()) break;
    if (slot.session.connect(server.host.value_or(""), server.user.value_or(""),
                             server.password.value_or(""), server.port,
                             false)) {
      if (slot.session.isPostingForbidden() &&
          !cannotPostReported_.exchange(true)) {
        report_.logLine(true, "%s: you cannot post to news server %s\n",
                        programName(), server.host.value_or("").c_str());
      }
      if (!greetingShown_.exchange(true))
        showGreeting(slot.session.errorText());
      setState(w, WorkerState::Idle);
      connectChanged_.set();
      // A dispatcher that waits for a free worker takes this one now, not
      // when the next job ends (with -P a window job ends with its group).
      setJobDone();
      return;
    }
    // The worker stays Connecting until its last attempt is over: between
    // two attempts waitConnected must not take it for finished.
  }
  setState(w, WorkerState::Failed);
  connectChanged_.set();
  setJobDone();  // one worker fewer to wait for
}

void WorkerPool::showGreeting(const std::string& greeting) {
  report_.logLine(false, "%s: server: %s\n", programName(),
                  shownGreeting(greeting).c_str());
}

bool WorkerPool::waitConnected(int n, const char* operationName) {
  const ServerUrl& server = options_.nntp[0];
  // Without a host a backspace takes the blank before it back.
  const std::string host =
      server.host && !server.host->empty() ? *server.host : "\b";
  bool isConnected = false;
  for (int round = 0; round < kConnectPolls; ++round) {
    bool isTrying = false;
    for (int w = 0; w < n; ++w) {
      const WorkerState s = state(w);
      if (isConnectedState(s)) isConnected = true;
      if (s == WorkerState::NotStarted || s == WorkerState::Connecting)
        isTrying = true;
    }
    if (isConnected || !isTrying) break;
    (void)connectChanged_.wait(kConnectPollMs);
  }
  if (isConnected) {
    report_.logLine(true, "%s: connected to news server %s (%s)\n",
                    programName(), host.c_str(), operationName);
    return true;
  }
  // Worker 0's thread is over (or hangs in its connect): its text is
  // read only once all attempts failed, which is the usual case.
  const std::string error = state(0) == WorkerState::Failed
                                ? session(0).errorText()
                                : std::string("connect:  no reply");
  report_.logLine(true, "%s: cannot connect to news server %s (%s):\n\t%s\n",
                  programName(), host.c_str(), operationName, error.c_str());
  return false;
}

void WorkerPool::startCloseWorkers(int n) {
  closeThread_.join();  // an earlier operation's closing thread
  closeThread_.start([this, n] { closeWorkers(n); });
}

void WorkerPool::closeWorkers(int n) {
  // A worker still connecting belongs to its connection thread; the abort
  // at the end of the run ends that connect.
  const auto isQuitDue = [this](int w) {
    const WorkerState s = state(w);
    return s != WorkerState::Connecting && s != WorkerState::Failed &&
           s != WorkerState::Broken;
  };
  if (options_.pipelining) {
    // Every QUIT goes out before the first answer is awaited: one round
    // trip for all connections instead of one each.
    for (int w = 0; w < n && !isRunAborted(); ++w) {
      if (isQuitDue(w) && session(w).isConnected()) session(w).sendQuit();
    }
  }
  for (int w = 0; w < n && !isRunAborted(); ++w) {
    if (state(w) == WorkerState::Connecting) continue;
    if (isQuitDue(w)) session(w).close(true);
    setState(w, WorkerState::NotStarted);
  }
  closed_.set();
}

int WorkerPool::countConnected(int n) {
  int count = 0;
  for (int w = 0; w < n; ++w) {
    const WorkerState s = state(w);
    if (s == WorkerState::Idle || s == WorkerState::Broken) ++count;
  }
  return count;
}

// --- Dispatching ----------------------------------------------------------

int WorkerPool::takeIdleWorker(WorkerState newState) {
  for (int w = 0; w < threads(); ++w) {
    if (state(w) != WorkerState::Idle) continue;
    if (newState != WorkerState::NotStarted) setState(w, newState);
    return w;
  }
  return -1;
}

int WorkerPool::grabIdleWorker(bool wait, WorkerState newState) {
  for (;;) {
    const unsigned long seen = jobsEnded();
    {
      MutexLock lock(statisticsLock_);
      const int w = takeIdleWorker(newState);
      if (w >= 0) return w;
    }
    if (!wait) return -1;
    // Mended: with every connection gone the wait would never end (only
    // the watchdog would end the run).
    if (isRunAborted() || !anyWorkerUsable()) return -1;
    (void)waitJobDone(kIdleWaitMs, seen);
  }
}

bool WorkerPool::anyWorkerBusy(bool includeGroupWork, int n) {
  for (int w = 0; w < n; ++w) {
    const WorkerState s = state(w);
    if (s == WorkerState::Reserved || s == WorkerState::Working) return true;
    if (includeGroupWork && s == WorkerState::GroupWork) return true;
  }
  return false;
}

bool WorkerPool::anyWorkerUsable() {
  for (int w = 0; w < threads(); ++w) {
    const WorkerState s = state(w);
    if (s == WorkerState::Connecting || isConnectedState(s)) return true;
  }
  return false;
}

void WorkerPool::drainWorkers(int n) {
  const auto isOver = [this, n] {
    return !anyWorkerBusy(true, n) && counters().activeGroupJobs == 0;
  };
  // One job end (or a moment) before drainStarted stops the line counting
  // and hands the own-connection groups out; none when every job is over
  // already (the last one ended just before the drain).
  (void)waitStep(isOver, kJobWaitMs);
  drainStarted_.store(true);
  for (;;) {
    const unsigned long seen = jobsEnded();
    if (isOver()) break;
    // Only a job that ends with no group job left can end the drain; the
    // ends of the article jobs that a group job hands out do not wake it.
    std::unique_lock<std::mutex> lock(jobDoneMutex_);
    (void)drainChanged_.wait_for(lock, std::chrono::milliseconds(kJobWaitMs),
                                 [&] { return jobsEnded_ != seen; });
  }
  setAllDone();
}

unsigned long WorkerPool::jobsEnded() {
  std::lock_guard<std::mutex> lock(jobDoneMutex_);
  return jobsEnded_;
}

bool WorkerPool::waitJobDone(int milliseconds, unsigned long seen) {
  std::unique_lock<std::mutex> lock(jobDoneMutex_);
  return jobDoneChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return jobsEnded_ != seen; });
}

WorkerPool::WaitStep WorkerPool::waitStep(const std::function<bool()>& isDone,
                                          int milliseconds) {
  const unsigned long seen = jobsEnded();
  if (isDone()) return WaitStep::Done;
  return waitJobDone(milliseconds, seen) ? WaitStep::JobEnded
                                         : WaitStep::TimedOut;
}

void WorkerPool::setJobDone() {
  {
    std::lock_guard<std::mutex> lock(jobDoneMutex_);
    ++jobsEnded_;
  }
  jobDoneChanged_.notify_all();
  if (!hasGroupJobs_.load()) drainChanged_.notify_all();
}

// --- Counters and flags ---------------------------------------------------

NewsCounters WorkerPool::counters() {
  MutexLock lock(statisticsLock_);
  return counters_;
}

void WorkerPool::addProcessed(long count) {
  MutexLock lock(statisticsLock_);
  counters_.processed += count;
}

void WorkerPool::addArticleRead(long bytes) {
  MutexLock lock(statisticsLock_);
  ++counters_.articlesRead;
  counters_.articleBytes += bytes;
}

void WorkerPool::addArticleKilled() {
  MutexLock lock(statisticsLock_);
  ++counters_.articlesKilled;
}

void WorkerPool::resetArticleCounts() {
  MutexLock lock(statisticsLock_);
  counters_.articlesRead = 0;
  counters_.articleBytes = 0;
  counters_.articlesKilled = 0;
}

void WorkerPool::addGroupJobs(long delta) {
  MutexLock lock(statisticsLock_);
  counters_.activeGroupJobs += delta;
  hasGroupJobs_.store(counters_.activeGroupJobs != 0);
}

void WorkerPool::addGroupProgress(long unread, bool ownConnection) {
  MutexLock lock(statisticsLock_);
  if (ownConnection) {
    counters_.progressTotal += unread;
    return;
  }
  // The display counts the rest of the previous groups and this one.
  counters_.progressTotal =
      counters_.progressTotal - counters_.processed + unread;
  counters_.processed = 0;
}

void WorkerPool::setProgressTotal(long total) {
  MutexLock lock(statisticsLock_);
  counters_.progressTotal = total;
}

void WorkerPool::setAllDone() {
  allDone_.store(true);
  progressWake_.set();
}

bool WorkerPool::enoughRead() {
  if (options_.maxPacketBytes == 0) return false;
  if (LineSocket::totalReceived() < options_.maxPacketBytes) return false;
  if (!enoughReported_.exchange(true))
    report_.logLine(true, "%s: ok, we've read enough...\n", programName());
  return true;
}

bool WorkerPool::isShareAsked(std::size_t inFlight) {
  if (options_.maxPacketBytes == 0 || inFlight == 0) return false;
  const NewsCounters now = counters();
  const unsigned long received = LineSocket::totalReceived();
  if (now.articlesRead == 0 || received >= options_.maxPacketBytes) return true;
  // The bytes received also hold mail, listings and answers: the
  // articles alone tell their size.
  const unsigned long average =
      static_cast<unsigned long>(now.articleBytes / now.articlesRead);
  const unsigned long connections =
      static_cast<unsigned long>(std::max(threads(), 1));
  return inFlight * average * connections >= options_.maxPacketBytes - received;
}

void WorkerPool::noteFailure() {
  hasFailed_.store(true);
  report_.setReportWanted();
}

bool WorkerPool::mustStop() {
  return isRunAborted() || isStopped_.load() || enoughRead();
}

bool WorkerPool::noteLoginFailure(const NntpSession& session) {
  const NntpSession::LoginFailure failure = session.loginFailure();
  if (failure == NntpSession::LoginFailure::None) return false;
  noteFailure();
  stopOperation();
  if (loginReported_.exchange(true)) return true;
  const ServerUrl& server = options_.nntp[0];
  const std::string host = server.host.value_or("");
  if (failure == NntpSession::LoginFailure::Refused) {
    report_.logLine(true, "%s: news server %s refused the login of %s\n",
                    programName(), host.c_str(),
                    server.user.value_or("").c_str());
  } else {
    report_.logLine(true,
                    "%s: news server %s asks for a login; give the user and "
                    "password in the URL (nntp://user:password@%s) or in "
                    "~/.netrc\n",
                    programName(), host.c_str(), host.c_str());
  }
  return true;
}

void WorkerPool::printNewsStatistics(bool withCounts, int connected) {
  if (withCounts) {
    const NewsCounters now = counters();
    report_.logLine(false, "\n");
    report_.logLine(
        true, "%s\n",
        articleCountLine(programName(), now.articlesRead, now.articlesKilled)
            .c_str());
  }
  report_.logLine(true, "%s", connectedLine(programName(), connected).c_str());
}

void WorkerPool::loadNewsrc(const std::string& path) {
  if (!newsrc_.read(path))
    report_.logLine(true, "there is no %s file\n", path.c_str());
}

void WorkerPool::loadScoreFile() {
  if (scoreFile_.load(options_.scorePath) == -1 && options_.scorePathGiven) {
    report_.logLine(true, "%s: kill file %s not found.\n", programName(),
                    options_.scorePath.c_str());
    report_.setReportWanted();
  }
  scorer_.threshold = scoreFile_.killThreshold();
}

void WorkerPool::finishOperation(bool withCounts) {
  const int n = threads();
  drainWorkers(n);
  stopProgressDisplay();
  joinJobThreads();
  const int connected = countConnected(n);
  startCloseWorkers(n);
  printNewsStatistics(withCounts, connected);
}

bool WorkerPool::writeNewsrcBack() {
  if (options_.readOnly || isRunAborted()) return true;
  // The articles reach the disk before the newsrc says they were read.
  if (!report_.flushToDisk()) {
    const int error = errno;
    report_.logLine(true, "%s: cannot flush packet to disk: %s\n",
                    programName(), systemErrorText(error).c_str());
    return false;
  }
  if (newsrc_.write()) return true;
  const int error = errno;
  report_.logLine(true,
                  "%s: cannot write %s: %s; the articles of this run will "
                  "come again\n",
                  programName(), options_.newsrcPath.c_str(),
                  systemErrorText(error).c_str());
  return false;
}

bool runNewsOperation(WorkerPool& pool, const NewsOperation& operation,
                      const std::function<void()>& work) {
  const RunOptions& options = pool.options();
  pool.startWorkers(operation.connections);
  pool.loadNewsrc(options.newsrcPath);
  if (operation.loadsScoreFile) pool.loadScoreFile();
  if (!pool.waitConnected(operation.connections, operation.name)) return false;
  NewsrcCheckpoint checkpoint(
      pool.newsrc(), pool.report(), pool.commitLock(),
      [&pool] { return !pool.isCommitClosed() && !isRunAborted(); });
  if (operation.checkpointsNewsrc && !options.readOnly)
    checkpoint.start(kNewsrcCheckpointMs);
  work();
  if (operation.isQueryOnly) {
    pool.startCloseWorkers(pool.threads());
  } else {
    pool.finishOperation(operation.countsArticles);
    checkpoint.stop();  // the last write is the one below
    if (!pool.writeNewsrcBack()) pool.noteFailure();
  }
  (void)pool.waitClosed(kCloseWaitMs);
  return !pool.hasFailed();
}

// --- Progress display -----------------------------------------------------

void WorkerPool::startProgressDisplay() {
  progressThread_.join();
  progressThread_.start([this] { progressDisplay(); });
}

void WorkerPool::stopProgressDisplay() {
  setAllDone();
  progressThread_.join();
}

void WorkerPool::progressDisplay() {
  const bool utf8 = isUtf8Terminal();
  unsigned tick = 0;
  unsigned long lastTotal = 0;
  while (!allDone_.load() && !isRunAborted()) {
    const unsigned long total = LineSocket::totalReceived();
    // While nothing arrives the spinner rocks between two positions.
    if (total == lastTotal) {
      tick ^= 1u;
    } else {
      ++tick;
    }
    lastTotal = total;
    const NewsCounters now = counters();
    const std::string text =
        progressText(now.progressTotal, now.processed, now.articlesRead,
                     total / 1000, commandsMode_.load());
    (void)printToConsole("\r%s  %-40s\r", spinnerText(tick, utf8).c_str(),
                         text.c_str());
    (void)progressWake_.wait(kProgressIntervalMs);
  }
  (void)printToConsole("\r%-45s\r", "");
}
