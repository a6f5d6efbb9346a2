#pragma once
// gleaner: copies the articles of a packet's news areas that match a
// regular expression into a new mail area of the same packet, each with a
// first header line "X-gleaner: <area>" for the reader's filters.

#include <string>

#include "tools/gleaner/gleaner_options.h"

inline constexpr int kGleanerOk = 0;
inline constexpr int kGleanerFailed = 1;

// Searches the packet in directory as options say: progress and summary
// lines on standard output, errors on standard error, each beginning with
// programName(). Returns kGleanerOk after a complete run, kGleanerFailed
// when AREAS is missing, a news area's message file is damaged or cannot be
// read, or the output cannot be written; the output message file and AREAS
// are then as they were before the run. kGleanerFailed too, with nothing
// touched, when another program holds the packet's lock
// (packet_directory_lock.h).
int gleanPacket(const std::string& directory, const GleanerOptions& options);

// Runs gleaner with the command line args (args[0] its first word): the
// usage text (standard output) and kGleanerFailed for a bad command line,
// else gleanPacket on the current directory.
int runGleaner(const std::vector<std::string>& args);
