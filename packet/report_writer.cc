// How the status log is written.
//
// The report file is written straight through (every entry is one system
// write), so what was logged is in the file even if the process dies. An
// entry is formatted once, then written to the report file and, when echoed,
// to standard output under the library lock; the log lock (or, inside a
// section, the report lock) keeps entries whole and in the same order in
// both places.
//
// Dates use fixed English day and month names (a mail header and the ctime
// form have them in every locale); only the zone name comes from strftime.

#include "packet/report_writer.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "base/file_names.h"
#include "base/program.h"
#include "base/thread.h"
#include "packet/packet_locks.h"

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed",
                                     "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};

constexpr const char* kSectionRule = "-----------------------------------\n\n";

// The section this thread has open. A section lives on one thread, and in
// no-lock mode the signal handling's section may overlap a worker's, so
// each thread keeps its own.
struct SectionState {
  // beginSection took the log lock, so endSection releases it (also when
  // no-lock mode was switched on in between).
  bool holdsLogLock = false;
  bool isStampPending = false;  // begun, and nothing written in it yet
  bool isEchoing = false;       // its lines go to standard output too
};
thread_local SectionState tlsSection;

std::atomic<ReportWriter*> installedReport{nullptr};

std::tm localTime(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  return parts;
}

}  // namespace

ReportWriter::ReportWriter(const char* areasFileName, const char* prefixFormat)
    : PacketWriter(areasFileName, prefixFormat) {}

ReportWriter::ReportWriter() : isDetached_(true) {}

ReportWriter::~ReportWriter() {
  // Without finishReport (a fatal end) the report stays as it is, unlisted.
  ReportWriter* self = this;
  installedReport.compare_exchange_strong(self, nullptr);
}

std::time_t ReportWriter::now() const {
  return clock_ != nullptr ? clock_() : std::time(nullptr);
}

std::string ReportWriter::headerDate() const {
  std::tm parts = localTime(now());
  char zone[kMaxReportDateChars + 1] = "";
  if (std::strftime(zone, sizeof zone, "%Z", &parts) == 0) zone[0] = '\0';
  std::string date =
      formatString("%s, %02d %s %d %02d:%02d %s", kDayNames[parts.tm_wday % 7],
                   parts.tm_mday, kMonthNames[parts.tm_mon % 12],
                   parts.tm_year + 1900, parts.tm_hour, parts.tm_min, zone);
  if (date.size() > kMaxReportDateChars) date.resize(kMaxReportDateChars);
  return date;
}

std::string ReportWriter::ctimeDate() const {
  std::tm parts = localTime(now());
  // The ctime form without its line feed: "Wed Jun 30 21:49:08 1993".
  return formatString(
      "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDayNames[parts.tm_wday % 7],
      kMonthNames[parts.tm_mon % 12], parts.tm_mday, parts.tm_hour,
      parts.tm_min, parts.tm_sec, parts.tm_year + 1900);
}

std::string ReportWriter::sectionStamp() const {
  return "\n---------- " + ctimeDate() + "\n";
}

void ReportWriter::openReport(std::string_view subject, bool statusMail) {
  if (isDetached_ || wasReportOpened_) return;
  wasReportOpened_ = true;
  MutexLock lock(logLock());
  std::string path =
      resolveFileName(directory() + kReportPrefix + std::string(".MSG"));
  // A report that AREAS does not list was left by a run that was killed
  // before it could list it: this run's report goes after it, and both are
  // listed.
  struct stat info;
  const bool isLeftOver = !keptAreasListPrefix(kReportPrefix) &&
                          ::lstat(path.c_str(), &info) == 0 &&
                          S_ISREG(info.st_mode) && info.st_size > 0;
  // A kept packet's report is the reader's mailbox: added to, not emptied.
  if (!reportFile_.openPacketFile(path, FileStream::kWrite, true,
                                  isKeptPacket() || isLeftOver
                                      ? PacketOpen::CreateOrKeep
                                      : PacketOpen::CreateOrEmpty))
    failOnFile(path);
  if (isLeftOver) setReportWanted();
  if (reportFile_.size() > 0) {
    reportKeptLength_ = reportFile_.size();
    // The new report's "From " line must begin a line of the mailbox.
    FileStream reader;
    if (reader.openPacketFile(path, FileStream::kRead, true,
                              PacketOpen::Existing) &&
        reader.seek(-1, SEEK_END) >= 0 && reader.getChar() != '\n')
      (void)reportFile_.write("\n", 1);  // write errors of the log are ignored
  }
  isReportOpen_.store(true);
  // The separator line carries the time in the form mailbox readers parse
  // (multimail shows a report with the Date line's form there as empty);
  // the Date header keeps the mail form.
  std::string separatorDate = ctimeDate();
  std::string date = headerDate();
  std::string header = formatString(
      "From POPmail %s\nTo: KelpieUser\nFrom: Kelpie\n"
      "Subject: Kelpie status report: %.*s\nDate: %s\n\n",
      separatorDate.c_str(), static_cast<int>(subject.size()), subject.data(),
      date.c_str());
  (void)reportFile_.write(header.data(), header.size());  // errors ignored
  if (statusMail) setReportWanted();
  // The kept packet was repaired when the writer was built, before there
  // was a log to say so.
  for (const std::string& name : repairedFiles())
    logLine(true, "%s: cut incomplete message at end of %s\n", programName(),
            name.c_str());
}

bool ReportWriter::acquire(Mutex& lock) {
  if (!isNoLock_.load()) {
    lock.lock();
    return true;
  }
  if (hasGivenUpWaiting_.load()) return lock.tryLock();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(kNoLockWaitMs);
  for (;;) {
    if (lock.tryLock()) return true;
    if (Clock::now() >= deadline) break;
    sleepMilliseconds(kLockPollMs);
  }
  hasGivenUpWaiting_.store(true);
  return false;
}

void ReportWriter::emit(std::string_view text, bool echo) {
  if (isReportOpen_.load())
    (void)reportFile_.write(text.data(), text.size());  // errors ignored
  if (echo) printToConsole("%.*s", static_cast<int>(text.size()), text.data());
}

void ReportWriter::logLineV(bool echo, const char* format, va_list args) {
  // Callers log a failure and then report errno: the log's own writes must
  // not replace it.
  int savedErrno = errno;
  std::string text = formatLimitedV(format, args);
  bool isLocked = acquire(logLock());
  emit(text, echo);
  if (isLocked) logLock().unlock();
  errno = savedErrno;
}

void ReportWriter::logEntries(bool echo, std::string_view entries) {
  const int savedErrno = errno;
  bool isLocked = acquire(logLock());
  emit(entries, echo);
  if (isLocked) logLock().unlock();
  errno = savedErrno;
}

void ReportWriter::logLine(bool echo, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logLineV(echo, format, args);
  va_end(args);
}

void ReportWriter::errorLine(const char* format, ...) {
  const int savedErrno = errno;
  va_list args;
  va_start(args, format);
  const std::string text = formatLimitedV(format, args);
  va_end(args);
  bool isLocked = acquire(logLock());
  emit(text, false);
  // Under the log lock, so standard error keeps the log's order too.
  printToDescriptor(2, "%s", text.c_str());
  if (isLocked) logLock().unlock();
  errno = savedErrno;
}

void ReportWriter::beginSection(bool echo) {
  tlsSection.holdsLogLock = acquire(logLock());
  tlsSection.isStampPending = true;
  tlsSection.isEchoing = echo;
}

void ReportWriter::sectionLineV(const char* format, va_list args) {
  std::string text = formatLimitedV(format, args);
  bool isLocked = acquire(reportLock_);
  if (tlsSection.isStampPending) {
    emit(sectionStamp(), false);  // the stamp is never echoed
    tlsSection.isStampPending = false;
  }
  emit(text, tlsSection.isEchoing);
  if (isLocked) reportLock_.unlock();
}

void ReportWriter::sectionLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  sectionLineV(format, args);
  va_end(args);
}

void ReportWriter::endSection() {
  tlsSection.isEchoing = false;  // the rule is never echoed
  if (!tlsSection.isStampPending) sectionLine("%s", kSectionRule);
  tlsSection.isStampPending = false;
  if (tlsSection.holdsLogLock) {
    tlsSection.holdsLogLock = false;
    logLock().unlock();
  }
}

void ReportWriter::finishReport() {
  if (isDetached_ || isReportFinished_.exchange(true)) return;
  bool addsAreasLine = false;
  {
    bool isLocked = acquire(logLock());
    if (isReportOpen_.exchange(false)) {
      if (isReportWanted()) {
        std::string path = reportFile_.name();
        reportFile_.close(true);
        // An empty report (not even its header reached the disk) is
        // removed; an AREAS line would name a file that is not there.
        addsAreasLine = !keptAreasListPrefix(kReportPrefix) &&
                        ::access(path.c_str(), F_OK) == 0;
      } else if (reportKeptLength_ >= 0) {
        // The reader's earlier reports stay; only this run's goes.
        (void)reportFile_.truncate(reportKeptLength_);  // best effort
        reportFile_.close();
      } else {
        reportFile_.close(false, true);
      }
    }
    if (isLocked) logLock().unlock();
  }
  // Not under the log lock: a thread inside a message may be logging
  // (packet lock, then log lock). The packet lock is kept through finish()
  // so that no message of another thread adds an area behind the report's
  // line, which stays the last one.
  bool isLocked = lockPacketBounded();
  if (addsAreasLine && !isFinished())
    appendAreasLine(kReportPrefix, kReportAreaName, kReportEncoding);
  // A kept packet lists its report already; the areas of this run came
  // after it, and the report goes last again.
  const bool movesReportLast = !addsAreasLine && !isFinished() &&
                               hasNewAreasLines() &&
                               keptAreasListPrefix(kReportPrefix);
  finish();
  if (movesReportLast && isLocked) moveAreasLinesLast(kReportPrefix);
  if (isLocked) packetLock().unlock();
}

void LogSection::line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writer_.sectionLineV(format, args);
  va_end(args);
}

ReportWriter& report() {
  ReportWriter* writer = installedReport.load();
  if (writer != nullptr) return *writer;
  // Built once, on first use, and never changed: the entries of code that
  // runs without an installed writer (tests of other components).
  static ReportWriter detached;
  return detached;
}

void installReport(ReportWriter* writer) { installedReport.store(writer); }

bool hasReport() { return installedReport.load() != nullptr; }
