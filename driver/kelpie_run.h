#pragma once
// One run of kelpie from start to exit:
//   1. the process-wide objects: the run's ReportWriter, which creates (or,
//      for a kept packet, appends to) AREAS before the command line is read
//   2. the signal thread
//   3. the command line (its errors end the process with 1)
//   4. the start log, which opens the status report
//   5. the watchdog thread
//   6. the mode
//   7. the finish log with the exit code
//   8. stopRun, which closes every connection; the watchdog ends
//   9. an odd exit code makes the status report wanted
//  10. the packet is finished: report added or discarded, files closed,
//      an empty AREAS removed
//  11. exit with the code.
// A signal ends the run instead through handleRunSignal (exit code 1).

// Runs kelpie with the process's command line. Returns the exit code (or
// does not return: the usage text, a fatal error and a signal end the
// process themselves).
int runKelpie(int argc, char** argv);

// The signal thread's handler: closes the connections, writes the signal
// line and the finish log with exit code 1 without the log's locks, writes
// the newsrc back unless -r (once no further article can come into the
// packet and the packet is flushed to disk; not at all when the flush
// fails, "cannot flush packet to disk"), adds the status report to the
// packet and closes it, and exits with 1 after a short pause. A signal that
// comes before the start log has been written waits for it (start-up takes
// moments, and its own failures end the process). Does nothing if the run
// is ending already.
void handleRunSignal(int signal);
