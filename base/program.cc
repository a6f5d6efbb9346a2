#include "base/program.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "base/no_destructor.h"

namespace {

// Set once by setProgramName before any other thread starts. Never
// destroyed: other threads may still log while one ends the process.
NoDestructor<std::string> gProgramName("kelpie");
pid_t gMainThread = 0;

void outOfMemory() {
  static const char kMessage[] = "\nxstrdup failed\nprogram aborted\n";
  (void)!::write(2, kMessage, sizeof kMessage - 1);  // nothing else to do
  ::_exit(3);
}

}  // namespace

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
