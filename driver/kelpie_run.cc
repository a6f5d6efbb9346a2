#include "driver/kelpie_run.h"

// The main routine of kelpie: the order of start-up and shut-down, and the
// one place where a signal turns into the end of the run. The modes' work
// happens in the engines (mail/mail_download.h, news/news_fetch.h,
// reply/reply_dispatch.h).
//
// The normal end and the signal handling race for the end of the process:
// whichever calls claimProcessEnd first closes the packet and exits, and
// the other one waits (the main thread) or ignores the signal (the signal
// thread), so the packet is never finished twice.

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/format.h"
#include "base/program.h"
#include "base/thread.h"
#include "base/tls_link.h"
#include "driver/command_line.h"
#include "driver/credentials.h"
#include "driver/netrc.h"
#include "driver/run_log.h"
#include "driver/run_modes.h"
#include "driver/signal_handling.h"
#include "driver/throughput_guard.h"
#include "mail/mail_download.h"
#include "news/news_fetch.h"
#include "packet/packet_directory_lock.h"
#include "packet/report_writer.h"
#include "reply/reply_dispatch.h"
#include "run/run_control.h"
#include "run/run_options.h"

namespace {

// After a signal the process lingers this long before it exits, so that
// the connections closed by stopRun are gone for good.
constexpr int kSignalExitPauseMs = 200;

// The process clock in hundredths of a second.
long clockHundredths() {
  using namespace std::chrono;
  return static_cast<long>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
          .count() /
      10);
}

// Taken when the start log has been written (before that: process start).
std::atomic<long> startClock{clockHundredths()};
// Set once the start log has been written. A signal that comes earlier is
// handled only then: until that moment the main thread is still filling
// RunOptions and opening the status report, and a handler that finished the
// packet under its feet would leave a status report file outside the packet
// (opened after the packet was closed) and race with it on the log. The
// command line's errors and a failed start-up end the process themselves
// meanwhile, so the wait never outlives the process.
std::atomic<bool> isStartUpDone{false};
// How often a signal that came during start-up looks whether it is over.
constexpr int kStartUpPollMs = 5;

long elapsedHundredths() { return clockHundredths() - startClock.load(); }

// The run's ReportWriter. A function-level static so that an exit from
// anywhere (the usage text) still finishes it: its destructor closes the
// packet and removes an empty AREAS.
ReportWriter& buildRunReport() {
  static ReportWriter writer(kAreasFileName, kPrefixFormat);
  return writer;
}

// The modes call the engines' entry points.
constexpr ModeOperations kEntryPoints = {
    doPOP3,      getMailStatus, getNews,    sumNews,
    catchupNews, getNewsStatus, sendReplies};

NetrcSource netrcSource() {
  NetrcSource source;
  if (const char* netrc = std::getenv("NETRC")) source.netrc = netrc;
  if (const char* home = std::getenv("HOME")) source.home = home;
  return source;
}

std::optional<std::string> passwordCommand() {
  const char* command = std::getenv("KELPIE_PASSWORD_COMMAND");
  if (command == nullptr) return std::nullopt;
  return std::string(command);
}

std::vector<std::string> argumentList(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// A fatal error once the run has begun: the message goes into the status
// log as well and the report into the packet, so that the user learns why
// the run ended. Any thread; the failing one or another may hold the log.
void logFatalMessage(std::string_view message) {
  if (!isStartUpDone.load()) {
    // No status report yet (or it could not be created), and only the main
    // thread runs: the packet is closed, so an AREAS that stayed empty goes.
    report().finishReport();
    return;
  }
  if (!claimProcessEnd()) return;  // the run is ending already
  ReportWriter& writer = report();
  writer.setNoLock();
  writer.logLine(false, "%.*s", static_cast<int>(message.size()),
                 message.data());
  writer.setReportWanted();
  writer.finishReport();
}

// The signal path's flush of the packet before the newsrc is written back.
// False, logged, when it failed.
bool flushPacketOnSignal() {
  ReportWriter& writer = report();
  if (writer.flushToDisk()) return true;
  const int error = errno;
  writer.logLine(true, "%s: cannot flush packet to disk: %s\n", programName(),
                 systemErrorText(error).c_str());
  return false;
}

}  // namespace

void handleRunSignal(int signal) {
  while (!isStartUpDone.load()) sleepMilliseconds(kStartUpPollMs);
  if (!claimProcessEnd()) return;  // the run is ending already
  stopRun();
  ReportWriter& writer = report();
  // The interrupted thread or a worker may hold the log's locks.
  writer.setNoLock();
  writer.logLine(true, "\n*** signal %d received ***\n\n", signal);
  writeFinishLog(&writer, 1, elapsedHundredths());
  writer.setReportWanted();  // every run ended by a signal reports
  // The newsrc is written before the packet is closed: a closed packet
  // can no longer be flushed, and the received articles reach the disk
  // before the newsrc says they were read. The news engine's writer stops
  // further articles first, so none comes in between. If the flush fails,
  // the newsrc stays as it was: the articles come again next time.
  if (!runOptions().readOnly && !runNewsrcWriter(flushPacketOnSignal))
    (void)flushPacketOnSignal();  // no newsrc was loaded; logged
  writer.finishReport();
  (void)flushConsole();  // the progress shown so far; exiting anyway
  sleepMilliseconds(kSignalExitPauseMs);
  ::_exit(1);  // other threads are still running: no static destructors
}

int runKelpie(int argc, char** argv) {
  reserveStandardDescriptors();  // before anything opens a file
  setProgramName(argc > 0 ? argv[0] : "kelpie");
  installOutOfMemoryHandler();
  initializeTlsLibrary();  // before any OpenSSL call and any thread
  // Nobody watches counters in a file or a pipe change one by one; a pipe's
  // reader would be woken for every one of them.
  setConsoleHoldsProgress(::isatty(1) != 1);
  blockTerminationSignals();  // before any thread, so all inherit the mask

  // One run at a time in the packet directory, before any file of it is
  // touched. Held until the process ends (built before the writer, so it
  // outlives the writer's closing of the packet at exit).
  static PacketDirectoryLock runLock;
  if (!runLock.lock(".")) fatalExit(1, runLock.inUseMessage());
  ReportWriter& writer = buildRunReport();
  installReport(&writer);
  installSignalHandlers(handleRunSignal);
  setFatalMessageHook(logFatalMessage);

  RunOptions parsed = parseCommandLine(argc, argv);
  // A password command comes before the netrc: it is the explicit choice.
  std::vector<std::string> problems =
      applyPasswordCommand(passwordCommand(), &parsed);
  std::optional<NetrcRefusal> netrcRefusal;
  const std::optional<std::string> netrcMessage =
      applyNetrc(netrcSource(), &parsed, &netrcRefusal);
  installRunOptions(std::move(parsed));
  const RunOptions& options = runOptions();

  writeStartLog(&writer, argumentList(argc, argv), options);
  if (netrcMessage) {
    writer.logLine(true, "%s", netrcMessage->c_str());
    writer.setReportWanted();
  }
  // Credentials that cannot be used end the run before any connection.
  for (std::string& problem : credentialProblems(options, netrcRefusal))
    problems.push_back(std::move(problem));
  for (const std::string& problem : problems)
    writer.logLine(true, "%s", problem.c_str());
  startClock.store(clockHundredths());
  isStartUpDone.store(true);  // a signal may end the run from now on

  ThroughputGuard guard;
  guard.start(options.throughputLimit);

  const int exitCode = problems.empty() ? runMode(options, kEntryPoints) : 1;

  if (!claimProcessEnd()) waitForProcessEnd();  // a signal ends the run
  writeFinishLog(&writer, exitCode, elapsedHundredths());
  stopRun();
  guard.stop();
  if (exitCode % 2 != 0) writer.setReportWanted();
  writer.finishReport();
  (void)flushConsole();  // the exit code says how the run went
  return exitCode;
}
