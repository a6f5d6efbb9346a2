#include "base/program.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/console.h"
#include "base/file_names.h"
#include "base/format.h"
#include "base/no_destructor.h"

namespace {

// Set once by setProgramName before any other thread starts. Never
// destroyed: other threads may still log while one ends the process.
NoDestructor<std::string> gProgramName("kelpie");
pid_t gMainThread = 0;

FatalMessageHook gFatalHook = nullptr;
std::atomic<bool> gHasFatalHookRun{false};

[[noreturn]] void exitWithMessage(int code, std::string_view message) {
  flushConsoleIfFree();  // progress shown so far comes before the message
  // A plain write, without the library lock: a thread that holds it must
  // not keep the process from ending.
  while (!message.empty()) {
    const ssize_t written = ::write(2, message.data(), message.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // nothing else to do
    message.remove_prefix(static_cast<std::size_t>(written));
  }
  ::_exit(code);
}

void outOfMemory() {
  // No allocation here: the message is a literal, and no hook runs.
  exitWithMessage(3, "\nxstrdup failed\nprogram aborted\n");
}

}  // namespace

void setFatalMessageHook(FatalMessageHook hook) { gFatalHook = hook; }

void fatalExit(int code, std::string_view message) {
  // A fatal error inside the hook ends the process without it.
  if (gFatalHook != nullptr && !gHasFatalHookRun.exchange(true))
    gFatalHook(message);
  exitWithMessage(code, message);
}

void failOnFile(std::string_view name) {
  const int error = errno;
  fatalExit(1, std::string(name) + ": " + packetFileErrorText(error) + "\n");
}

std::string_view baseNameOf(std::string_view path, bool dropExtension) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (dropExtension) {
    std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
  }
  return path;
}

void setProgramName(const char* argv0, bool dropExtension) {
  gProgramName.value =
      std::string(baseNameOf(argv0 ? argv0 : "", dropExtension));
  gMainThread = static_cast<pid_t>(::syscall(SYS_gettid));
}

const char* programName() { return gProgramName.value.c_str(); }

bool isMainThread() {
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  return gMainThread != 0 ? self == gMainThread : self == ::getpid();
}

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open takes the lowest free number: fd itself, since the lower ones
    // are open by now.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void installOutOfMemoryHandler() { std::set_new_handler(outOfMemory); }
