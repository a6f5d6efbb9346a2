#pragma once
// The start and finish entries of a run in the status log.
//
// Start log: a section without echo with the version, the command line
// (a URL only up to its "://", then "...", so no user or password shows),
// the home, newsrc and score paths and the servers that matter to the mode
// (a user as "user:*@", never a password; a host not given as "(null)").
// It opens the status report, whose subject names the same servers.
//
// Finish log: when any byte moved, two echoed lines with the byte counts,
// the elapsed time and the throughput; then a section without echo with
// "<program> finished, retcode=<code>".

#include <string>
#include <vector>

#include "run/run_options.h"

class ReportWriter;

// The status report's subject: the host of each NNTP server followed by a
// blank when news matters (send, catch-up, or receive/query with news), the
// POP3 host and a blank when mail matters and a POP3 host is set, and in
// send mode the SMTP host if one is set.
std::string reportSubject(const RunOptions& options);

// The lines of the start log section, each ending in "\n". args is the
// whole command line, args[0] included.
std::vector<std::string> startLogLines(const std::vector<std::string>& args,
                                       const RunOptions& options);

// Opens the status report of *report with reportSubject and writes the
// start log section.
void writeStartLog(ReportWriter* report, const std::vector<std::string>& args,
                   const RunOptions& options);

// The statistics lines of the finish log: none when no byte moved; else
// the totals and the elapsed time in tenths of a second (at least one, from
// elapsedHundredths) with the throughput.
std::vector<std::string> statisticsLines(unsigned long received,
                                         unsigned long sent,
                                         long elapsedHundredths);

// Writes the finish log with exitCode: the statistics lines of the
// process's byte counters (echoed), then the section with the finished line.
void writeFinishLog(ReportWriter* report, int exitCode, long elapsedHundredths);
