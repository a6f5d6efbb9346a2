#pragma once
// Outside programs started without a command interpreter of ours: fork,
// then exec with an argument list, so that no byte of an argument (a path
// with blanks, quotes or "$") is ever interpreted. A command line the user
// wrote is run by passing it to "/bin/sh" "-c" as one argument.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a child process ended.
struct ChildStatus {
  // False when it could not be started (fork or exec failed, or the wait
  // failed); errorNumber then holds the system's error code.
  bool started = false;
  int errorNumber = 0;
  int exitCode = -1;  // the exit code when it exited, else -1
  int signal = 0;     // the signal that ended it, else 0

  bool succeeded() const { return started && signal == 0 && exitCode == 0; }
  // As a shell reports it: the exit code, or 128 plus the signal; 127 when
  // the child could not be started.
  int shellStatus() const {
    if (!started) return 127;
    return signal != 0 ? 128 + signal : exitCode;
  }
};

// What the child gets besides its arguments.
struct ChildSetup {
  // The descriptor that becomes its standard input; -1: /dev/null.
  int standardInput = -1;
  // It leads a process group of its own, so that it can be ended together
  // with everything it starts (kill(-pid, ...)).
  bool ownProcessGroup = false;
  // Its file mode creation mask (077: files it creates are its owner's
  // only); -1 keeps ours.
  int fileCreationMask = -1;
  // The descriptor that becomes its standard output; -1: ours.
  int standardOutput = -1;
  // The directory it starts in; empty: ours. One it cannot enter is an
  // error of startChild (errno of chdir).
  std::string workingDirectory = {};
  // Its whole environment, one "NAME=value" each; nullopt: ours.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

// Looks name up the way a shell would: a name with a "/" is taken as it is,
// any other is searched in the ":"-separated directories of pathVariable
// (nullptr: "/usr/bin:/bin"; an empty entry is the current directory).
// Returns the path of the first executable regular file, or nullopt with
// *error (if not null) set as execvp would set errno: EACCES when an entry
// of that name was there but cannot be run, else ENOENT.
std::optional<std::string> findInPath(std::string_view name,
                                      const char* pathVariable,
                                      int* error = nullptr);

// Starts the program at path with args (args[0] is the name it is given) in
// the current directory. Its output goes where ours goes, every signal has
// its default action and none is blocked, and it inherits no descriptor
// that was opened close-on-exec. Returns its process id once it runs the
// program, or -1 with errno set when it could not be started (a failed
// fork, or exec's error; a child that could not exec is already waited
// for). The caller must waitForChild() a started child. Only
// async-signal-safe calls run between fork and exec, so any thread may
// call it. Requires: args is not empty.
pid_t startChild(const std::string& path, const std::vector<std::string>& args,
                 const ChildSetup& setup);

// Waits for the started child pid to end (retrying after signals).
ChildStatus waitForChild(pid_t pid);

// startChild with standard input from /dev/null (and otherwise as setup
// says), then waitForChild.
ChildStatus runChild(const std::string& path,
                     const std::vector<std::string>& args,
                     const ChildSetup& setup = ChildSetup{});

// runChild with the child's standard output collected into *output (which
// is replaced); its standard input is as setup says (-1: /dev/null).
// Beyond maxBytes the output is read and dropped, and *isCut is set (if
// not null).
ChildStatus runChildForOutput(const std::string& path,
                              const std::vector<std::string>& args,
                              const ChildSetup& setup, std::size_t maxBytes,
                              std::string* output, bool* isCut = nullptr);
