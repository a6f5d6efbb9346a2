#pragma once
// The reply packet's archive: unpacked with "unzip -oq" (extract all,
// overwrite without asking, quietly) and packed with "zip -0mq" (store,
// move the files into the archive). Both are run without a shell; only
// their exit status counts, 0 being success.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"

// unzip is tried this often, 5 seconds apart, before the run gives up (a
// file that is no zip archive never unpacks).
inline constexpr int kUnzipAttempts = 3;
// zip is tried this often, one attempt right after the other.
inline constexpr int kZipAttempts = 3;

struct ArchiveTools {
  std::string unzip;  // the paths found in PATH
  std::string zip;
};

// Finds unzip and zip in pathVariable (see findInPath). Returns nullopt
// with *missing set to the first name not found.
std::optional<ArchiveTools> findArchiveTools(const char* pathVariable,
                                             std::string* missing);

// The argument lists. operand is the packet as the programs reach it; a
// member name that begins with "-" gets "./" so that zip cannot take it for
// an option (zip stores it without the "./").
std::vector<std::string> unzipArguments(const std::string& operand);
std::vector<std::string> zipArguments(const std::string& operand,
                                      const std::vector<std::string>& members);

// How the runs are carried out; tests replace the runner and the pauses.
struct ArchiveRun {
  ArchiveTools tools;
  std::string operand;    // the packet path given to the programs
  std::string shownPath;  // the packet path as the messages show it
  bool verbose = false;
  // By default the programs run with the file creation mask 077: the
  // reply files unzip unpacks and the archive zip creates hold mail, and
  // are their owner's only.
  std::function<ChildStatus(const std::string& path,
                            const std::vector<std::string>& args)>
      run = [](const std::string& path, const std::vector<std::string>& args) {
        return runChild(path, args, ChildSetup{.fileCreationMask = 077});
      };
  std::function<void(int seconds)> sleep;
  std::function<void(const std::string& text)> print;
  // True when the run has been asked to end: no further attempt is made.
  std::function<bool()> isStopRequested = [] { return false; };
};

// Runs unzip until it succeeds, at most kUnzipAttempts times. After each
// failure: in verbose mode "\r%s failed" with "unzip -oq" and the shown
// path, a pause of 4 seconds, in verbose mode "\r%79s\r", a pause of 1
// second. Returns true on success.
[[nodiscard]] bool unpackArchive(const ArchiveRun& run);

// Runs zip with every "*.msg" file of the current directory and
// repliesName, at most kZipAttempts times. Returns true on success.
[[nodiscard]] bool packArchive(const ArchiveRun& run,
                               const std::string& repliesName);
