#include "base/child_process.h"

// The child learns nothing from the parent but its argument list and
// standard input. An exec that fails is reported to the parent through a
// close-on-exec pipe: the pipe reads empty when exec succeeded, else it
// carries the error number. Between fork and exec only async-signal-safe
// calls are made, because other threads may hold locks.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"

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

// Makes fd the child's standard input; false if it cannot.
bool useAsInput(int fd) {
  if (fd == 0) return ::fcntl(0, F_SETFD, 0) == 0;  // keep it across exec
  if (::dup2(fd, 0) < 0) return false;              // dup2 clears close-on-exec
  if (fd > 2) ::close(fd);
  return true;
}

// envp nullptr: our environment.
[[noreturn]] void execChild(const char* path, char* const* argv,
                            char* const* envp, const ChildSetup& setup,
                            int reportFd) {
  if (setup.ownProcessGroup) (void)::setpgid(0, 0);
  if (!setup.workingDirectory.empty() &&
      ::chdir(setup.workingDirectory.c_str()) != 0) {
    int error = errno;
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
  }
  if (setup.standardOutput >= 0 && setup.standardOutput != 1 &&
      ::dup2(setup.standardOutput, 1) < 0) {
    int error = errno;
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
  }
  if (setup.fileCreationMask >= 0)
    (void)::umask(static_cast<mode_t>(setup.fileCreationMask));
  resetSignals();
  int input = setup.standardInput;
  if (input < 0) input = ::open("/dev/null", O_RDONLY);
  if (input >= 0 && useAsInput(input)) {
    if (envp != nullptr) {
      ::execve(path, argv, envp);
    } else {
      ::execv(path, argv);
    }
  }
  int error = errno;
  (void)!::write(reportFd, &error, sizeof error);  // the parent's only news
  ::_exit(127);
}

}  // namespace

std::optional<std::string> findInPath(std::string_view name,
                                      const char* pathVariable, int* error) {
  int reason = ENOENT;
  // An entry that exists but cannot be run is the reason execvp gives.
  const auto isFound = [&reason](const std::string& path) {
    if (isExecutableFile(path)) return true;
    if (::access(path.c_str(), F_OK) == 0) reason = EACCES;
    return false;
  };
  std::optional<std::string> found;
  if (name.empty()) {
    // nothing to look for
  } else if (name.find('/') != std::string_view::npos) {
    if (isFound(std::string(name))) found = std::string(name);
  } else {
    std::string_view list = pathVariable ? pathVariable : "/usr/bin:/bin";
    for (;;) {
      const std::size_t colon = list.find(':');
      const std::string_view directory = list.substr(0, colon);
      std::string path =
          (directory.empty() ? std::string(".") : std::string(directory)) +
          "/" + std::string(name);
      if (isFound(path)) {
        found = std::move(path);
        break;
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  if (!found && error != nullptr) *error = reason;
  return found;
}

pid_t startChild(const std::string& path, const std::vector<std::string>& args,
                 const ChildSetup& setup) {
  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (setup.environment) {
    envp.reserve(setup.environment->size() + 1);
    for (const std::string& variable : *setup.environment)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execChild(path.c_str(), argv.data(),
              setup.environment ? envp.data() : nullptr, setup, writeEnd.get());
  }
  // Whichever of the two runs first makes the group.
  if (setup.ownProcessGroup) (void)::setpgid(pid, pid);
  writeEnd.reset();  // the read below ends when the child's copy closes
  int error = 0;
  ssize_t got;
  do {
    got = ::read(readEnd.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof error)) return pid;
  (void)waitForChild(pid);  // it ends at once
  errno = error;
  return -1;
}

ChildStatus waitForChild(pid_t pid) {
  ChildStatus status;
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) {
      status.errorNumber = errno;
      return status;
    }
  }
  status.started = true;
  if (WIFEXITED(raw)) status.exitCode = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

ChildStatus runChild(const std::string& path,
                     const std::vector<std::string>& args,
                     const ChildSetup& setup) {
  ChildSetup quiet = setup;
  quiet.standardInput = -1;
  const pid_t pid = startChild(path, args, quiet);
  if (pid < 0) return ChildStatus{false, errno};
  return waitForChild(pid);
}

ChildStatus runChildForOutput(const std::string& path,
                              const std::vector<std::string>& args,
                              const ChildSetup& setup, std::size_t maxBytes,
                              std::string* output, bool* isCut) {
  output->clear();
  if (isCut != nullptr) *isCut = false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ChildStatus{false, errno};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  ChildSetup collected = setup;
  collected.standardOutput = writeEnd.get();
  const pid_t pid = startChild(path, args, collected);
  if (pid < 0) return ChildStatus{false, errno};
  writeEnd.reset();  // the reads below end when the child's copy closes
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t room = maxBytes - output->size();
    const std::size_t take = std::min(room, static_cast<std::size_t>(got));
    output->append(chunk, take);
    if (take < static_cast<std::size_t>(got) && isCut != nullptr) *isCut = true;
  }
  return waitForChild(pid);
}
