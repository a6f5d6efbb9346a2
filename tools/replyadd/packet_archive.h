#pragma once
// The reply packet's archive. Its members are listed ("unzip -Z1"),
// unpacked ("unzip -oq", overwrite without asking, quietly) into the run's
// private work directory, and packed back from there ("zip -0mq": store,
// move the files into the archive). Both programs run without a shell,
// with the file creation mask 077 (the reply files hold mail); only their
// exit status counts, 0 being success.
//
// A member is taken only as a plain file of the reply packet: a name that
// leaves the work directory ("/" or "\" in it, "." or "..") or a member
// that unpacks as anything but a regular file (a symbolic link, a
// directory, a device) refuses the whole archive, so nothing is ever
// written or packed through it.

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
// The listing of an archive is read up to this many bytes; a longer one
// counts as a failed unzip.
inline constexpr std::size_t kMaxListingBytes = 1024 * 1024;

struct ArchiveTools {
  std::string unzip;  // the paths found in PATH
  std::string zip;
};

// Finds unzip and zip in pathVariable (see findInPath). Returns nullopt
// with *missing set to the first name not found.
std::optional<ArchiveTools> findArchiveTools(const char* pathVariable,
                                             std::string* missing);

// The argument lists. operand is the packet as the programs reach it (an
// absolute path); a member name that begins with "-" gets "./" so that zip
// cannot take it for an option (zip stores it without the "./").
std::vector<std::string> listArguments(const std::string& operand);
std::vector<std::string> unzipArguments(const std::string& operand,
                                        const std::string& directory);
std::vector<std::string> zipArguments(const std::string& operand,
                                      const std::vector<std::string>& members);

// Runs an archive program: path with args, started in directory (empty:
// the current one), with the mask 077; with output, its standard output
// (at most kMaxListingBytes; more fails the run) goes there.
ChildStatus runArchiveProgram(const std::string& path,
                              const std::vector<std::string>& args,
                              const std::string& directory,
                              std::string* output);

// How the runs are carried out; tests replace the runner and the pauses.
struct ArchiveRun {
  ArchiveTools tools;
  std::string operand;        // the packet path given to the programs
  std::string shownPath;      // the packet path as the messages show it
  std::string workDirectory;  // the private directory it is unpacked into
  bool verbose = false;
  std::function<ChildStatus(const std::string& path,
                            const std::vector<std::string>& args,
                            const std::string& directory, std::string* output)>
      run = runArchiveProgram;
  std::function<void(int seconds)> sleep;
  std::function<void(const std::string& text)> print;
  // True when the run has been asked to end: no further attempt is made.
  std::function<bool()> isStopRequested = [] { return false; };
};

enum class UnpackResult {
  Unpacked,  // every member is a regular file in the work directory
  Failed,    // unzip failed kUnzipAttempts times (or a stop was asked for)
  Refused,   // a member is no plain file of the reply packet
};

// Lists the archive and unpacks it into run.workDirectory, retried as a
// whole until it succeeds, at most kUnzipAttempts times. After each
// failure: in verbose mode "\r%s failed" with "unzip -oq" and the shown
// path, a pause of 4 seconds, in verbose mode "\r%79s\r", a pause of 1
// second. Unpacked: *members holds the members' names, in the archive's
// order. Refused (not retried): *refusal says why, "member <name> leaves
// the directory" or "member <name> is not a regular file".
UnpackResult unpackArchive(const ArchiveRun& run,
                           std::vector<std::string>* members,
                           std::string* refusal);

// Runs zip in run.workDirectory with members (each once), at most
// kZipAttempts times. Returns true on success.
[[nodiscard]] bool packArchive(const ArchiveRun& run,
                               const std::vector<std::string>& members);
