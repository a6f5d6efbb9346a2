#pragma once
// The pool of news workers: up to kMaxThreads slots, each owning one NNTP
// connection and a state, the counters and events the news jobs share, and
// the threads that connect, run jobs, show progress and close.
//
// A dispatcher takes an idle worker with grabIdleWorker (the only 3 -> 4
// change, made under the statistics lock) and starts a job on it in a
// thread of its own (startJobThread), the job's record (the group, an
// article's FetchJob) captured by the job. From then on only that job changes
// the worker's state, until it leaves the worker idle again. Every job sets
// jobDone when it ends; all waits on it are bounded, so a lost wake-up costs
// one interval.
//
// Threads: any thread may call any member, except that the operation's own
// thread (the dispatcher) alone starts workers, waits for them, drains and
// joins. The counters are guarded by the pool's statistics lock, which is
// held with no other lock.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "news/newsrc.h"
#include "nntp/nntp_session.h"
#include "packet/report_writer.h"
#include "run/run_options.h"
#include "score/score_file.h"

// The values are those of the worker states that every job reads.
enum class WorkerState : int {
  NotStarted = 0,  // no connection (before the start and after the close)
  Connecting = 1,  // the connection thread is trying to connect
  Failed = 2,      // every attempt failed, or the connection broke in a job
  Idle = 3,        // connected and free for a job
  Reserved = 4,    // taken by a dispatcher; a job is about to start
  Working = 5,     // an article, catch-up or summary job
  GroupWork = 6,   // new groups, line counting, or a whole group
  Broken = 7,      // a listing was abandoned; the connection is out of step
};

// A worker connects in at most this many attempts, with no pause between.
inline constexpr int kConnectAttempts = 3;
// waitConnected looks this often, kConnectPollMs apart (about 100 s).
inline constexpr int kConnectPolls = 1001;
inline constexpr int kConnectPollMs = 100;
// The bounded waits on jobDone: for a free worker, and everywhere else.
inline constexpr int kIdleWaitMs = 100;
inline constexpr int kJobWaitMs = 500;
// The operations wait this long for the closing thread.
inline constexpr int kCloseWaitMs = 5000;
// The progress display redraws this often.
inline constexpr int kProgressIntervalMs = 500;

// The pool's counters, read together under the statistics lock.
struct NewsCounters {
  long articlesRead = 0;    // articles written to the packet
  long articleBytes = 0;    // their size there, all together
  long articlesKilled = 0;  // articles dropped by scoring
  long progressTotal = 0;   // articles expected (commands file: the number)
  long processed = 0;       // articles dealt with
  long activeGroupJobs = 0;
};

// One worker slot. The session and the counters belong to the job that
// holds the worker.
struct Worker {
  NntpSession session;
  std::atomic<int> state{static_cast<int>(WorkerState::NotStarted)};
  // Set while the job on this worker reads a whole group itself.
  std::atomic<bool> ownThread{false};
  // Consecutive articles this connection found unavailable (across groups
  // and jobs), until one is fetched or killed or a skip-ahead resets it.
  int failCount = 0;
};

// Runs each job on a thread of its own, and keeps a thread whose job has
// ended for the next job instead of ending it: a news fetch runs one job
// per article, and a thread start and end per article cost more CPU than
// the article's transfer. A job that finds no free thread gets a new one,
// so jobs never wait for each other. Any thread may start a job; joinAll
// belongs to the dispatcher. Threads are joined, never detached.
class JobThreads {
 public:
  JobThreads() = default;
  ~JobThreads() { joinAll(); }
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // Runs job on a free thread, or on a new one when none is free.
  void start(std::function<void()> job);
  // Waits until every job started so far has ended (also those that jobs
  // started), then ends and joins the threads. Requires: not on a job
  // thread.
  void joinAll();
  // The threads started since the last joinAll, and those of them that
  // wait for a job (for tests).
  int threadCount();
  int freeThreadCount();

 private:
  struct Runner {
    Thread thread;
    std::condition_variable wake;
    std::function<void()> job;  // Guarded by mutex_; empty while free.
    bool isStopping = false;    // Guarded by mutex_.
  };
  void run(Runner* runner);

  std::mutex mutex_;
  std::condition_variable allEnded_;
  std::vector<std::unique_ptr<Runner>> runners_;  // Guarded by mutex_.
  // The free threads, the one that ended its job last at the back (its
  // stack is still warm). Guarded by mutex_.
  std::vector<Runner*> free_;
  int runningJobs_ = 0;  // Guarded by mutex_.
};

// How a news operation uses the pool; see runNewsOperation.
struct NewsOperation {
  // Names the operation in "connected to news server %s (%s)".
  const char* name = "";
  // How many workers connect (the first ones).
  int connections = 1;
  // The score file is loaded while the workers connect.
  bool loadsScoreFile = false;
  // The end: the final wait for every job, the statistics (with the
  // article counts when countsArticles) and the newsrc written back; or,
  // for an operation that only asks, the connections closed.
  bool isQueryOnly = false;
  bool countsArticles = false;
  // The newsrc is also written back every kNewsrcCheckpointMs while the
  // jobs run (unless read-only), so that a killed run loses little.
  bool checkpointsNewsrc = false;
};

class WorkerPool {
 public:
  // The run's options (a copy is kept: threads, nntp[0], maxPacketBytes,
  // processXref, programName), and the newsrc, score file and report that
  // the jobs use; all three must outlive the pool.
  WorkerPool(const RunOptions& options, Newsrc& newsrc, ScoreFile& scoreFile,
             ReportWriter& report);
  // Joins every thread; the sessions close without QUIT.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const RunOptions& options() const { return options_; }
  Newsrc& newsrc() { return newsrc_; }
  ScoreFile& scoreFile() { return scoreFile_; }
  // Scores header lines with the score file, at the threshold of its last
  // loadScoreFile. Lives as long as the pool.
  const Scorer* scorer() const { return &scorer_; }
  ReportWriter& report() { return report_; }
  const char* programName() const { return options_.programName.c_str(); }
  int threads() const { return options_.threads; }

  Worker& worker(int w) { return workers_[static_cast<std::size_t>(w)]; }
  NntpSession& session(int w) { return worker(w).session; }
  WorkerState state(int w) {
    return static_cast<WorkerState>(worker(w).state.load());
  }
  void setState(int w, WorkerState state) {
    worker(w).state.store(static_cast<int>(state));
  }
  bool isOwnThread(int w) { return worker(w).ownThread.load(); }
  void setOwnThread(int w, bool own) { worker(w).ownThread.store(own); }

  // --- Connections --------------------------------------------------------

  // Starts a connection thread for each worker 0 .. n-1: up to
  // kConnectAttempts connects to
  // nntp[0]; the first refusal of postings and the first greeting of the
  // run are logged. Requires: the workers are not started.
  void startWorkers(int n);
  // Waits until one of workers 0 .. n-1 is connected (true, logs "connected
  // to news server"), or until all their attempts are over or about 100 s
  // passed (false, logs "cannot connect to news server" with worker 0's
  // error text; a backspace stands for a missing host).
  [[nodiscard]] bool waitConnected(int n, const char* operationName);
  // Starts the closing thread: QUIT and close for each worker 0 .. n-1 that
  // is neither failed nor broken (while the run is not aborted), every
  // state back to NotStarted, then the event closed.
  void startCloseWorkers(int n);
  // Waits up to milliseconds for the closing thread's event.
  bool waitClosed(int milliseconds) { return closed_.wait(milliseconds); }
  // The workers among 0 .. n-1 in state Idle or Broken: those whose
  // connection succeeded and was still open when the last job ended.
  int countConnected(int n);

  // --- Dispatching --------------------------------------------------------

  // The lowest-numbered idle worker among the first threads(); with a
  // newState other than NotStarted it is set to newState (taken). Without
  // wait: -1 when none is idle. With wait: waits in kIdleWaitMs steps on
  // jobDone; returns -1 only when no worker can become idle any more (all
  // failed, broken or never started) or the run is aborted.
  int grabIdleWorker(bool wait, WorkerState newState);
  // True when one of workers 0 .. n-1 is Reserved or Working, or, with
  // includeGroupWork, in GroupWork.
  bool anyWorkerBusy(bool includeGroupWork, int n);
  // True while some worker among the first threads() is connecting, idle
  // or busy: one that may still take a job.
  bool anyWorkerUsable();
  // Waits until no job is left: sets drainStarted after the first wait,
  // allDone at the end (which stops the progress display).
  void drainWorkers(int n);
  // Runs job on a thread of its own (a kept one, or a new one: base/thread.h
  // retries refused starts).
  void startJobThread(std::function<void()> job) {
    jobs_.start(std::move(job));
  }
  // Joins every job thread. Requires: no job is left (drainWorkers).
  void joinJobThreads() { jobs_.joinAll(); }
  // The count of jobs ended so far (and of connection attempts ended: a
  // worker that connects is as free as one whose job ended): take it
  // before looking at the states, then wait with it, so that a job ending
  // in between is not missed.
  unsigned long jobsEnded();
  // Waits up to milliseconds until more than seen jobs have ended (every
  // waiter wakes: several dispatchers and the final wait may wait at once,
  // and one ending must not wake only one of them). True if one ended.
  bool waitJobDone(int milliseconds, unsigned long seen);
  bool waitJobDone(int milliseconds) {
    return waitJobDone(milliseconds, jobsEnded());
  }
  // One look at isDone and, unless it holds, one bounded wait of
  // milliseconds for the end of a job. The count of ended jobs is taken
  // before the look, so a job that ends between the look and the wait ends
  // the wait at once instead of being missed.
  enum class WaitStep { Done, JobEnded, TimedOut };
  WaitStep waitStep(const std::function<bool()>& isDone, int milliseconds);
  // Waits in kJobWaitMs steps until isDone() holds.
  void waitUntil(const std::function<bool()>& isDone) {
    while (waitStep(isDone, kJobWaitMs) != WaitStep::Done) {
    }
  }
  void setJobDone();

  // --- Counters and flags -------------------------------------------------

  NewsCounters counters();
  void addProcessed(long count);
  // One more article of bytes written to the packet.
  void addArticleRead(long bytes);
  void addArticleKilled();
  // Sets articlesRead, articleBytes and articlesKilled to 0.
  void resetArticleCounts();
  // activeGroupJobs += delta.
  void addGroupJobs(long delta);
  // In own-connection mode: progressTotal += unread. In dispatching mode:
  // progressTotal = progressTotal - processed + unread, processed = 0.
  void addGroupProgress(long unread, bool ownConnection);
  void setProgressTotal(long total);

  bool isDrainStarted() const { return drainStarted_.load(); }
  bool isAllDone() const { return allDone_.load(); }
  void setAllDone();
  bool isCommandsMode() const { return commandsMode_.load(); }
  void setCommandsMode(bool on) { commandsMode_.store(on); }

  // The size limit: true once the run received maxPacketBytes (0: never);
  // the first time logs "ok, we've read enough...".
  bool enoughRead();
  // With the size limit: whether inFlight requests on one connection
  // already ask for its share of what the limit leaves (the average
  // article stored so far standing for each; before the first one has
  // come, one request per connection). Without the limit, or with none in
  // flight: false. Keeps pipelined windows from reading far past the
  // limit.
  bool isShareAsked(std::size_t inFlight);

  // Something the operation was to do is left undone (an article or a
  // group left unread because a connection failed, a packet write failed,
  // a login was refused, the newsrc not written): the operation then
  // fails and the status report is wanted. Any thread.
  void noteFailure();
  bool hasFailed() const { return hasFailed_.load(); }
  // Nothing more is handed out for the rest of the operation; running jobs
  // finish. Any thread.
  void stopOperation() { isStopped_.store(true); }
  bool isStopped() const { return isStopped_.load(); }
  // True when no further group or article is to be handed out: the run
  // was aborted, stopOperation was called, or enough was read.
  bool mustStop();
  // After a command of session failed: when the cause was a login the
  // server asked for (NntpSession::loginFailure), logs it once per pool
  // ("news server %s refused the login of %s", or, with no user, how to
  // give one), notes the failure, stops the operation and returns true.
  // Otherwise does nothing and returns false.
  bool noteLoginFailure(const NntpSession& session);

  // Logs the closing statistics: the article counts (withCounts), then how
  // many of the configured workers connected (connected, counted before
  // the close).
  void printNewsStatistics(bool withCounts, int connected);

  // Newsrc::read(path); when that fails, logs "there is no %s file".
  void loadNewsrc(const std::string& path);
  // ScoreFile::load(scorePath); a missing file given with -K is logged
  // ("kill file %s not found.") and asks for the report. Requires: no job
  // runs.
  void loadScoreFile();

  // The end of an operation's jobs: drainWorkers, the progress display
  // stopped, the job threads joined, the closing thread started and the
  // statistics printed (the article counts with withCounts).
  void finishOperation(bool withCounts);
  // Unless read-only (or the run was aborted: the signal path writes it
  // then), flushes the packet to disk and then writes the newsrc. False
  // (logged) when either failed.
  [[nodiscard]] bool writeNewsrcBack();

  // Starts the progress display (kProgressIntervalMs); it ends with
  // allDone or the abort. stopProgressDisplay sets allDone and joins it.
  void startProgressDisplay();
  void stopProgressDisplay();

  // At most one line-counting job at a time.
  Mutex& xhdrLock() { return xhdrLock_; }
  // At most one group thread at a time hands its rest to idle workers.
  Mutex& dispatchLock() { return dispatchLock_; }
  // Held while an article is written into the packet and marked read, and
  // by the newsrc writer of the signal path, so that the newsrc written on
  // a signal never sees half of that step.
  Mutex& commitLock() { return commitLock_; }
  // Once closed (by the signal path), no article is committed any more.
  bool isCommitClosed() const { return commitClosed_.load(); }
  void closeCommits() { commitClosed_.store(true); }

 private:
  void connectWorker(int w);
  void closeWorkers(int n);
  void progressDisplay();
  void showGreeting(const std::string& greeting);
  // Takes the first idle worker; -1 if none. Requires: statistics lock.
  int takeIdleWorker(WorkerState newState);

  const RunOptions options_;
  Newsrc& newsrc_;
  ScoreFile& scoreFile_;
  ReportWriter& report_;
  Scorer scorer_;
  std::array<Worker, kMaxThreads> workers_;

  // The counters and the take of an idle worker; held with no other lock.
  Mutex statisticsLock_;
  NewsCounters counters_;  // Guarded by statisticsLock_.
  std::atomic<bool> drainStarted_{false};
  std::atomic<bool> allDone_{false};
  std::atomic<bool> commandsMode_{false};
  std::atomic<bool> greetingShown_{false};
  std::atomic<bool> cannotPostReported_{false};
  std::atomic<bool> enoughReported_{false};
  std::atomic<bool> commitClosed_{false};
  std::atomic<bool> hasFailed_{false};
  std::atomic<bool> isStopped_{false};
  std::atomic<bool> loginReported_{false};

  std::mutex jobDoneMutex_;
  std::condition_variable jobDoneChanged_;
  // The final wait's own wake-up: only the ends of jobs while no group job
  // runs (a group job's article jobs would wake it once per article).
  std::condition_variable drainChanged_;
  std::atomic<bool> hasGroupJobs_{false};  // activeGroupJobs != 0
  unsigned long jobsEnded_ = 0;            // Guarded by jobDoneMutex_.
  Event closed_;
  Event connectChanged_;  // a connection thread connected or gave up
  Event progressWake_;    // allDone was set
  Mutex xhdrLock_;
  Mutex dispatchLock_;
  Mutex commitLock_;

  std::array<Thread, kMaxThreads> connectThreads_;
  Thread closeThread_;
  Thread progressThread_;
  JobThreads jobs_;  // last: its threads use everything above
};

// The frame of every news operation on pool: starts operation.connections
// workers, loads the newsrc (and the score file), waits until a worker is
// connected, runs work on the caller's thread, then ends as operation says
// and waits for the closing thread. False, without running work and
// without writing the newsrc, when no worker could connect; false also
// when the operation failed (WorkerPool::noteFailure, a newsrc that could
// not be written).
[[nodiscard]] bool runNewsOperation(WorkerPool& pool,
                                    const NewsOperation& operation,
                                    const std::function<void()>& work);
