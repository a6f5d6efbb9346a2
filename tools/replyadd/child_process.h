#pragma once
// Outside programs started without a command interpreter: fork, then exec
// with an argument list, so that no byte of an argument (a path with
// blanks, quotes or "$") is ever interpreted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a child process ended.
struct ChildStatus {
  // False when it could not be started (fork or exec failed); errorNumber
  // then holds the system's error code.
  bool started = false;
  int errorNumber = 0;
  int exitCode = -1;  // the exit code when it exited, else -1
  int signal = 0;     // the signal that ended it, else 0

  bool succeeded() const { return started && signal == 0 && exitCode == 0; }
};

// Looks name up the way a shell would: a name with a "/" is taken as it is,
// any other is searched in the ":"-separated directories of pathVariable
// (nullptr: "/usr/bin:/bin"; an empty entry is the current directory).
// Returns the path of the first executable regular file, or nullopt.
std::optional<std::string> findInPath(std::string_view name,
                                      const char* pathVariable);

// Runs the program at path with args (args[0] is the name it is given) in
// the current directory and waits for its end. The child's standard input
// is /dev/null, its output goes where ours goes, every signal has its
// default action and none is blocked, and it inherits no descriptor that
// was opened close-on-exec. Requires: args is not empty.
ChildStatus runChild(const std::string& path,
                     const std::vector<std::string>& args);
