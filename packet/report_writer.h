#pragma once
// The status log of kelpie and the status report mail it becomes: the file
// "STSMAIL.MSG" beside AREAS, one message in mailbox form whose format is
// described in kelpie-files(5). Every message about the work of a run goes
// into the log, through logLine or a log section, and optionally also to
// standard output; a section's stamp and rule never reach standard output.
//
// At the end (finishReport) the report becomes the area "STSMAIL", "Email",
// "mn" of the packet if it is wanted (-M, an error worth reporting, an odd
// exit code, a signal), and is removed otherwise. In a kept packet (see
// packet_writer.h) the report is appended to an existing "STSMAIL.MSG", an
// unwanted one is cut off again, and AREAS gets the "STSMAIL" line only if
// it does not list that prefix yet.
//
// Threads: any thread may log. One logLine is atomic with respect to every
// other entry, and a section (beginSection .. endSection, on one thread) is
// atomic with respect to everything else: its thread holds the process-wide
// log lock (packet/packet_locks.h) throughout. A thread holding a section must
// not call logLine, nor begin a packet message, before endSection. Standard
// output gets each echoed entry in one write, in log order. Lock order: log
// lock -> report lock -> library lock.
//
// Reaching the run's writer: main() builds the one ReportWriter (with
// kAreasFileName and kPrefixFormat) before any other thread starts and
// installs it with installReport(); every component then writes through
// report(). It lives until the process exits.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/mutex.h"
#include "packet/packet_writer.h"

// The status report's message-file prefix and its AREAS line fields.
inline constexpr const char* kReportPrefix = "STSMAIL";
inline constexpr const char* kReportAreaName = "Email";
inline constexpr const char* kReportEncoding = "mn";

// One log entry keeps at most this many bytes; the rest is lost.
inline constexpr std::size_t kMaxLogChars = kMaxFormattedChars;
// The date of the report header keeps at most this many characters.
inline constexpr std::size_t kMaxReportDateChars = 199;

// The packet writer plus the status log. One per run; see above for threads.
class ReportWriter : public PacketWriter {
 public:
  // The PacketWriter construction (which may end the process, see there);
  // the report is not open yet and all flags are false.
  ReportWriter(const char* areasFileName, const char* prefixFormat);
  // A detached writer: no packet, no report file. Log entries go nowhere
  // (echoes still reach standard output) and packet messages go nowhere.
  // report() falls back to one when none is installed.
  ReportWriter();
  ~ReportWriter() override;

  // Creates "STSMAIL.MSG" in the packet directory (or, in a kept packet,
  // opens an existing one for appending) and writes the header lines with
  // subject. Sets the report-wanted flag if statusMail (-M). If the file
  // cannot be opened, writes its name, a colon, a blank and the system's
  // error text to standard error and exits with code 1. Then logs, echoed,
  // "%s: cut incomplete message at end of %s\n" for each file the kept
  // packet's repair cut (repairedFiles()). Called once, by the start log; a
  // second call does nothing.
  void openReport(std::string_view subject, bool statusMail = false);

  // One log entry (the format supplies its own line feeds), cut to
  // kMaxLogChars; with echo also written to standard output. Write errors
  // are ignored. Before openReport and after finishReport only the echo
  // appears. Requires: this thread holds no section.
  void logLine(bool echo, const char* format, ...) PRINTF_FORMAT(3, 4);
  void logLineV(bool echo, const char* format, va_list args)
      PRINTF_FORMAT(3, 0);
  // Several log entries, each already formatted and cut as logLine does
  // (formatLimited), logged together: one write to the log and one to
  // standard output, for lines that belong together.
  void logEntries(bool echo, std::string_view entries);

  // A failure that ends or fails the run, told on standard error: the
  // same text goes into the log as well (not to standard output), so the
  // status report says why. Cut and locked as logLine; keeps errno.
  void errorLine(const char* format, ...) PRINTF_FORMAT(2, 3);

  // Begins a section: takes the log lock until endSection. echo applies to
  // all its lines (never to the stamp and the rule).
  void beginSection(bool echo);
  // One line of the open section; the first one is preceded by the time
  // stamp. Requires: this thread began the section.
  void sectionLine(const char* format, ...) PRINTF_FORMAT(2, 3);
  void sectionLineV(const char* format, va_list args) PRINTF_FORMAT(2, 0);
  // Ends the section: writes the rule if the section has lines, releases
  // the log lock. Requires: this thread began the section.
  void endSection();

  // The report becomes part of the packet at the end of the run. Any
  // thread, any time; never cleared.
  void setReportWanted() { isReportWanted_.store(true); }
  bool isReportWanted() const { return isReportWanted_.load(); }

  // Switches the log to writing without waiting for the log lock and the
  // report lock, for the signal handling: a lock another thread holds is
  // waited for at most kNoLockWaitMs, then the entry is written anyway (and
  // from then on without waiting), so entries may mix from that point on.
  void setNoLock() { isNoLock_.store(true); }
  bool isNoLock() const { return isNoLock_.load(); }
  static constexpr int kNoLockWaitMs = 200;

  // Called once at the end of the run (main thread or signal handling):
  // closes the report, adds it to the packet (file kept, AREAS line
  // "STSMAIL\tEmail\tmn\n" appended last unless AREAS lists it already)
  // if wanted, else removes it (or cuts a kept mailbox back to its former
  // length); then PacketWriter::finish(). A second call does nothing more.
  void finishReport();

  bool isReportOpen() const { return isReportOpen_.load(); }

  // Replaces the clock of the header date and the section stamps (tests).
  using Clock = std::time_t (*)();
  void setClockForTesting(Clock clock) { clock_ = clock; }

 private:
  // Writes text to the report file (if open) and, with echo, to standard
  // output. Requires: the caller serialises (log or report lock, or noLock).
  void emit(std::string_view text, bool echo);
  // Takes lock unless noLock; in noLock mode waits at most kNoLockWaitMs.
  // Returns true if the lock was taken (the caller unlocks it).
  bool acquire(Mutex& lock);
  std::time_t now() const;
  std::string sectionStamp() const;
  // The local time in ctime form, without its line feed.
  std::string ctimeDate() const;
  std::string headerDate() const;

  bool isDetached_ = false;
  std::atomic<bool> isReportWanted_{false};
  std::atomic<bool> isNoLock_{false};
  std::atomic<bool> isReportOpen_{false};
  std::atomic<bool> isReportFinished_{false};
  // No-lock mode waited in vain once; from then on it does not wait.
  std::atomic<bool> hasGivenUpWaiting_{false};
  bool wasReportOpened_ = false;  // main thread only

  // Guarded by the log lock (or the signal handling in noLock mode).
  FileStream reportFile_;
  long reportKeptLength_ = -1;  // length of a kept mailbox, or -1
  // The state of an open section (stamp pending, echo) is kept per thread
  // in report_writer.cc: a section belongs to the thread that began it.

  Mutex reportLock_;
  Clock clock_ = nullptr;
};

// One log section for the scope: beginSection at construction, endSection
// at destruction.
class LogSection {
 public:
  LogSection(ReportWriter& writer, bool echo) : writer_(writer) {
    writer_.beginSection(echo);
  }
  ~LogSection() { writer_.endSection(); }
  LogSection(const LogSection&) = delete;
  LogSection& operator=(const LogSection&) = delete;

  void line(const char* format, ...) PRINTF_FORMAT(2, 3);

 private:
  ReportWriter& writer_;
};

// The run's ReportWriter: the one installed by main(), or a detached
// fallback (log entries go nowhere, echoes reach standard output, packet
// messages go nowhere) while none is installed. Any thread.
ReportWriter& report();
// Installs writer as the run's (nullptr uninstalls; tests). *writer must
// outlive every use of report(). Called before other threads start, or by a
// test between its threads.
void installReport(ReportWriter* writer);
// True if a writer is installed.
bool hasReport();
