#pragma once
// The process-wide identity of the running program: its name in messages and
// its main thread. Set once in main() before any other thread starts.

#include <string_view>

// Takes the program's name from its first command-line word: everything after
// the last "/" or "\". With dropExtension, a final ".xxx" goes too.
void setProgramName(const char* argv0, bool dropExtension = false);

// The name set by setProgramName ("kelpie" before it was called).
const char* programName();

// Returns the part of path after its last "/" or "\", optionally without a
// final extension. Exposed for tests.
std::string_view baseNameOf(std::string_view path, bool dropExtension);

// True on the thread that called setProgramName (the main thread).
bool isMainThread();

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed,
// so that no file or socket the program opens later takes a console
// number (log lines would land in it). Call first in main().
void reserveStandardDescriptors();

// Ends the process at once with exit code code after writing message to
// standard error. No destructor runs and no exit handler: other threads may
// still be using the process-wide objects (the packet, the log). Any
// thread.
[[noreturn]] void fatalExit(int code, std::string_view message);

// Called by fatalExit with its message before the process ends (the run's
// status log takes it), at most once. Set in main() before any other
// thread starts; out of memory ends the process without it.
using FatalMessageHook = void (*)(std::string_view message);
void setFatalMessageHook(FatalMessageHook hook);

// The fatal error of a file that the run cannot do without: writes
// "<name>: <error text of errno>\n" (packetFileErrorText: a refused link or
// a file that is not regular is named as such) to standard error and ends the
// process with exit code 1 through fatalExit.
[[noreturn]] void failOnFile(std::string_view name);

// Installs the new-handler that ends the process when memory runs out: it
// writes "\nxstrdup failed\nprogram aborted\n" to standard error and exits
// with code 3.
void installOutOfMemoryHandler();
