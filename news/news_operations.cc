// The news operations besides the fetch. The new-groups listing (DATE,
// then NEWGROUPS or LIST, RFC 3977 sections 7.1, 7.3, 7.6.1) runs beside
// the fetch; catch-up and the summary (XOVER, RFC 2980 section 2.8) run
// one job per group on the idle workers; the status query asks GROUP for
// each group on one connection in the caller's thread.

#include "news/news_operations.h"

#include <errno.h>

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "news/group_jobs.h"
#include "nntp/nntp_parse.h"
#include "run/run_control.h"

namespace {

// The fields of an overview line, split at its tabs.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

long unreadOf(Newsrc& newsrc, const std::string& group, long count, long first,
              long last) {
  long unread = std::max(last - newsrc.firstUnread(group, first) + 1, 0L);
  if (count != last - first + 1 && count < unread) unread = count;
  return unread;
}

// After a job's GROUP failed with result: true when the caller is to say
// which group could not be selected. Notes the failure of the operation
// unless the server does not have the group; a refused login is said once
// (WorkerPool::noteLoginFailure), nothing after the abort. *next is the
// state the worker is to be left in: Failed when its connection broke.
bool isUnselectedToSay(WorkerPool& pool, int w, SelectResult result,
                       WorkerState* next) {
  *next = WorkerState::Idle;
  if (isRunAborted() || pool.noteLoginFailure(pool.session(w))) return false;
  if (result == SelectResult::Failed) *next = WorkerState::Failed;
  if (result != SelectResult::NoSuchGroup) {
    pool.noteFailure();
  } else {
    pool.report().setReportWanted();
  }
  return true;
}

void catchupJob(WorkerPool& pool, int w, const std::string& group, int keep) {
  pool.setState(w, WorkerState::Working);
  long first = 0;
  long last = 0;
  WorkerState next = WorkerState::Idle;
  // A connection that breaks at GROUP hands the group to another one.
  const SelectResult result =
      selectOnSomeWorker(pool, &w, group, nullptr, &first, &last);
  if (w < 0) {
    pool.setJobDone();  // no connection was left (noted)
    return;
  }
  NntpSession& session = pool.session(w);
  if (result == SelectResult::Selected) {
    pool.newsrc().catchUp(group, 1, last, keep);
    pool.report().logLine(true, "%s: catch up %s:  %ld-%ld\n",
                          pool.programName(), group.c_str(), first, last);
  } else if (isUnselectedToSay(pool, w, result, &next)) {
    pool.report().logLine(true, "cannot select %s (catchup):\n\t%s\n",
                          group.c_str(), session.errorText().c_str());
  }
  pool.setState(w, next);
  pool.setJobDone();
}

// Writes the summary lines of the overview lines in the session's buffer
// that the newsrc does not mark read, as one message. Returns whether the
// message is whole in the packet; *lastListed gets the number of the last
// line with a line count, or 0.
bool writeSummary(WorkerPool& pool, NntpSession& session,
                  const std::string& group, long* lastListed) {
  MemoryStream& buffer = session.buffer();
  *lastListed = 0;
  PacketMessage message(pool.report(), group, kSummaryEncoding);
  (void)buffer.seek(0, 0);
  std::string line;
  // The listing's lines are whole (nntp/nntp_session.h), and so are the
  // summary lines made of them.
  while (buffer.readLine(&line, kNntpOverviewLineChars, true)) {
    long number = 0;
    bool isComplete = false;
    const std::string text = summaryLine(line, &number, &isComplete);
    if (pool.newsrc().isRead(group, number)) continue;
    (void)message.write(text);  // a failed write fails end() below
    if (isComplete) *lastListed = number;
  }
  // A summary that could not be stored (a full disk) was cut away again.
  return message.end();
}

void sumJob(WorkerPool& pool, int w, const std::string& group) {
  long count = 0;
  long first = 0;
  long last = 0;
  // A connection that breaks at GROUP hands the group to another one.
  const SelectResult result =
      selectOnSomeWorker(pool, &w, group, &count, &first, &last);
  if (w < 0) {
    pool.setJobDone();  // no connection was left (noted)
    return;
  }
  NntpSession& session = pool.session(w);
  if (result != SelectResult::Selected) {
    WorkerState next = WorkerState::Idle;
    if (isUnselectedToSay(pool, w, result, &next)) {
      pool.report().logLine(true, "cannot select %s (sumnews):\n\t%s\n",
                            group.c_str(), session.errorText().c_str());
    }
    pool.setState(w, next);
    pool.setJobDone();
    return;
  }
  Newsrc& newsrc = pool.newsrc();
  newsrc.setBounds(group, first, last);
  const long firstUnread = newsrc.firstUnread(group, first);
  const long unread = unreadOf(newsrc, group, count, first, last);
  pool.report().logLine(true, "%s: %4ld unread article%c in %s (sumnews)\n",
                        pool.programName(), unread, unread == 1 ? ' ' : 's',
                        group.c_str());
  if (last >= firstUnread && !isRunAborted()) {
    pool.setState(w, WorkerState::Working);
    bool isAborted = false;
    if (!session.xover(firstUnread, last)) {
      // Articles left out of the summary fail the operation.
      if (!isRunAborted() && !pool.noteLoginFailure(session)) {
        pool.report().logLine(true, "sumnews of %s aborted:\n\t%s\n",
                              group.c_str(), session.errorText().c_str());
        pool.noteFailure();
      }
      isAborted = true;
    }
    MemoryStream& buffer = session.buffer();
    // As for articles: the summary and its marks go in as one step.
    MutexLock commit(pool.commitLock());
    if (buffer.seek(0, 2) > 0 && !pool.isCommitClosed() && !isRunAborted()) {
      long lastListed = 0;
      // Mended: the marks follow what reached the packet, so a summary
      // that did not go in whole (a full disk, a closed packet) leaves its
      // articles unread.
      if (!writeSummary(pool, session, group, &lastListed)) {
        // As for articles, the first write that fails ends the operation.
        const std::string error = systemErrorText(errno);
        if (!pool.report().isFinished()) {
          pool.report().errorLine("%s: cannot store the summary of %s: %s\n",
                                  pool.programName(), group.c_str(),
                                  error.c_str());
        }
        pool.noteFailure();
        pool.stopOperation();
      } else if (!isAborted) {
        newsrc.catchUp(group, first, last, 0);
      } else {
        // Mended: only what was listed is marked; the marks above it stay
        // (a catch-up to the last listed article would take them for a
        // renumbered group and drop them).
        newsrc.markRangeRead(group, first, lastListed);
      }
    }
  }
  // A listing that broke off left the connection closed.
  pool.setState(
      w, session.isConnected() ? WorkerState::Idle : WorkerState::Failed);
  pool.setJobDone();
}

// A job for one group on a worker.
using GroupJob =
    std::function<void(WorkerPool& pool, int w, const std::string& group)>;

// Hands each subscribed group to an idle worker as job. With waitEach, the
// next group waits until some worker is idle again.
void runGroupJobs(WorkerPool& pool, const GroupJob& job, bool waitEach) {
  Newsrc& newsrc = pool.newsrc();
  for (std::optional<std::string> group = newsrc.firstSubscribed(); group;
       group = newsrc.nextSubscribed(*group)) {
    const int w = pool.grabIdleWorker(true, WorkerState::Reserved);
    if (w < 0) {
      // No connection left for this group and the rest.
      if (!isRunAborted()) pool.noteFailure();
      return;
    }
    if (pool.isStopped() || isRunAborted()) {
      pool.setState(w, WorkerState::Idle);
      return;
    }
    pool.startJobThread([&pool, w, job, name = *group] { job(pool, w, name); });
    if (!waitEach) continue;
    pool.waitUntil([&pool] {
      return pool.grabIdleWorker(false, WorkerState::NotStarted) >= 0 ||
             !pool.anyWorkerUsable() || isRunAborted();
    });
  }
}

}  // namespace

std::string summaryLine(std::string_view overview, long* number,
                        bool* isComplete) {
  const std::vector<std::string_view> fields = splitTabs(overview);
  *number = leadingNumber(fields[0]);
  *isComplete = fields.size() >= 8;
  std::string_view texts[7];
  for (std::size_t i = 0; i < 7 && i + 1 < fields.size(); ++i)
    texts[i] = fields[i + 1];
  const bool hasBytes = !texts[5].empty() && texts[5][0] != ' ';
  // "\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%ld\n", put together without the
  // format's length cut: an overview line may be longer.
  std::string summary;
  for (std::size_t i = 0; i < 7; ++i) {
    summary.push_back('\t');
    summary.append(i == 5 && !hasBytes ? "0" : texts[i]);
  }
  summary.push_back('\t');
  summary.append(formatString("%ld", *number));
  summary.push_back('\n');
  return summary;
}

void newGroupsJob(WorkerPool& pool, int w) {
  pool.setState(w, WorkerState::GroupWork);
  const RunOptions& options = pool.options();
  const std::string timeFile =
      formatString("%s/%s", options.homeDirectory.c_str(), kNewsTimeFileName);
  NntpSession& session = pool.session(w);
  ReportWriter& report = pool.report();
  Newsrc& newsrc = pool.newsrc();
  // The listing may name millions of groups: each goes into the newsrc as
  // it arrives, and the names added wait here (in a temporary file beyond
  // a little memory) for the report, whose section holds the log and so
  // is written only once the network is done with.
  MemoryStream added;
  (void)added.openTemp(4096, kListedGroupsMemoryBytes);
  std::string line;
  const bool isListed = session.listNewGroups(
      timeFile, !options.readOnly, [&](std::string_view name) {
        if (newsrc.contains(name) || !newsrc.addListedGroup(name)) return;
        line.assign(name);
        line.push_back('\n');
        (void)added.write(line.data(), line.size());  // the report only
      });
  if (added.size() > 0) {
    report.beginSection(false);
    report.sectionLine("new newsgroups:\n\n");
    report.setReportWanted();
    (void)added.seek(0, 0);
    while (added.readLine(&line, kOverviewLineChars, true))
      report.sectionLine("%s\n", line.c_str());
    report.endSection();
  }
  if (!isListed && !isRunAborted()) {
    report.logLine(false, "cannot get new groups:\n\t%s\n",
                   session.errorText().c_str());
    report.logLine(false, "\tperhaps you should check %s\n", timeFile.c_str());
    report.setReportWanted();
  }
  // A listing that broke off left no connection to work on.
  pool.setState(w, session.isConnected() || isListed ? WorkerState::Idle
                                                     : WorkerState::Failed);
  pool.setJobDone();
}

bool catchUpGroups(WorkerPool& pool, int keep) {
  NewsOperation operation;
  operation.name = "catchupNews";
  operation.connections = pool.threads();
  return runNewsOperation(pool, operation, [&pool, keep] {
    (void)pool.grabIdleWorker(true, WorkerState::NotStarted);
    runGroupJobs(
        pool,
        [keep](WorkerPool& p, int w, const std::string& group) {
          catchupJob(p, w, group, keep);
        },
        false);
  });
}

bool summarizeNews(WorkerPool& pool) {
  NewsOperation operation;
  operation.name = "sumNews";
  operation.connections = pool.threads();
  operation.checkpointsNewsrc = true;
  return runNewsOperation(pool, operation, [&pool] {
    (void)pool.grabIdleWorker(true, WorkerState::NotStarted);
    pool.startProgressDisplay();
    runGroupJobs(pool, sumJob, true);
  });
}

namespace {

// The status query's work: GROUP for each subscribed group on one worker.
long countWaiting(WorkerPool& pool) {
  const int w = pool.grabIdleWorker(true, WorkerState::Reserved);
  if (w < 0) return 0;
  long total = 0;
  Newsrc& newsrc = pool.newsrc();
  NntpSession& session = pool.session(w);
  WorkerState next = WorkerState::Idle;
  for (std::optional<std::string> group = newsrc.firstSubscribed();
       group && next == WorkerState::Idle && !pool.isStopped() &&
       !isRunAborted();
       group = newsrc.nextSubscribed(*group)) {
    long first = 0;
    long last = 0;
    const SelectResult result =
        session.selectGroup(*group, nullptr, &first, &last);
    if (result == SelectResult::Selected) {
      newsrc.setBounds(*group, first, last);
      const long n = std::max(last - newsrc.firstUnread(*group, first) + 1, 0L);
      pool.report().logLine(true, "%s: %4ld unread article%s in %s\n",
                            pool.programName(), n, n == 1 ? " " : "s",
                            group->c_str());
      total += n;
    } else if (isUnselectedToSay(pool, w, result, &next)) {
      pool.report().logLine(true, "cannot select %s (getNewsStatus):\n\t%s\n",
                            group->c_str(), session.errorText().c_str());
    }
  }
  pool.setState(w, next);
  return total;
}

}  // namespace

int queryNewsStatus(WorkerPool& pool) {
  NewsOperation operation;
  operation.name = "getNewsStatus";
  operation.connections = 1;  // one connection is enough
  operation.isQueryOnly = true;
  long total = 0;
  if (!runNewsOperation(pool, operation, [&pool, &total] {
        total = countWaiting(pool);
        pool.report().logLine(true,
                              "%s: appr. %ld article%s waiting for download\n",
                              pool.programName(), total, total == 1 ? "" : "s");
      })) {
    return -1;
  }
  return static_cast<int>(std::min<long>(total, 0x7fffffffL));
}
