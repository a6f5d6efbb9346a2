#include "tools/replyadd/child_process.h"

// The child learns nothing from the parent but its argument list. An exec
// that fails is reported to the parent through a close-on-exec pipe: the
// pipe reads empty when exec succeeded, else it carries the error number.
// Between fork and exec only async-signal-safe calls are made.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/replyadd/unique_fd.h"

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// In the child: default actions for every signal and an empty mask, since
// ignored signals and the mask survive exec.
void resetSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal)
    (void)::sigaction(signal, &action, nullptr);  // SIGKILL, SIGSTOP refuse
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void execChild(const char* path, char* const* argv, int reportFd) {
  resetSignals();
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0 && null != 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  ::execv(path, argv);
  int error = errno;
  (void)!::write(reportFd, &error, sizeof error);  // the parent's only news
  ::_exit(127);
}

ChildStatus waitForChild(pid_t pid, int reportFd) {
  ChildStatus status;
  int error = 0;
  ssize_t got;
  do {
    got = ::read(reportFd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) {
      status.errorNumber = errno;
      return status;
    }
  }
  if (got == static_cast<ssize_t>(sizeof error)) {
    status.errorNumber = error;
    errno = error;
    return status;
  }
  status.started = true;
  if (WIFEXITED(raw)) status.exitCode = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

}  // namespace

std::optional<std::string> findInPath(std::string_view name,
                                      const char* pathVariable) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  std::string_view list = pathVariable ? pathVariable : "/usr/bin:/bin";
  for (;;) {
    std::size_t colon = list.find(':');
    std::string_view directory = list.substr(0, colon);
    std::string path =
        (directory.empty() ? std::string(".") : std::string(directory)) + "/" +
        std::string(name);
    if (isExecutableFile(path)) return path;
    if (colon == std::string_view::npos) return std::nullopt;
    list.remove_prefix(colon + 1);
  }
}

ChildStatus runChild(const std::string& path,
                     const std::vector<std::string>& args) {
  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ChildStatus{false, errno};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return ChildStatus{false, errno};
  if (pid == 0) execChild(path.c_str(), argv.data(), writeEnd.get());
  writeEnd.reset();  // the read below ends when the child's copy closes
  return waitForChild(pid, readEnd.get());
}
