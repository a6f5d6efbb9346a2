#pragma once
// One run of replyadd: read the command line and the settings, copy the
// input, wait for the reply packet, unpack it, append the message to the
// fitting reply file, pack it again.

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The environment a run reads, once, at its start.
struct ReplyaddEnvironment {
  std::optional<std::string> home;    // HOME
  std::optional<std::string> yarn;    // YARN
  std::optional<std::string> path;    // PATH, where unzip and zip are found
  std::optional<std::string> tmpDir;  // TMPDIR, for the input's copy
};

// The environment of the process.
ReplyaddEnvironment processEnvironment();

// Runs replyadd with the command line args (args[0] its first word) in the
// current directory, which the run changes to the packet's directory.
// Messages go to standard output (the option parser's complaint to
// standard error). Returns the exit code: 0 once the packet was packed, 1
// for every error; a failed run leaves the packet directory as it was.
// sleep pauses between attempts (nullptr: real seconds).
int runReplyadd(const std::vector<std::string>& args,
                const ReplyaddEnvironment& env,
                const std::function<void(int seconds)>& sleep = nullptr);
