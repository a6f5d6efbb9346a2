#include "reply/pipe_command.h"

// How it works: a pipe, and /bin/sh -c command started by startChild
// (base/child_process.h) with the pipe's reading end as its standard input,
// default signals and a process group of its own.
//
// The parent blocks SIGPIPE on its own thread while it writes, so that a
// command that stops reading turns into a failed write (EPIPE) whatever the
// process's disposition is, and takes a SIGPIPE that became pending before
// it unblocks again.
//
// Each message has a time limit from the command's start to its end: the
// pipe is written without blocking and polled, and the end of the command
// is polled through a pidfd. A command over its limit is ended with its
// process group.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/child_process.h"
#include "base/console.h"
#include "base/file_stream.h"
#include "base/program.h"
#include "base/unique_fd.h"
#include "packet/report_writer.h"
#include "run/run_control.h"

namespace {

// Blocks SIGPIPE on the calling thread for the scope; a SIGPIPE raised
// meanwhile on this thread is taken before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldSet_);
  }
  ~SigpipeBlock() {
    const int saved = errno;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
        sigismember(&oldSet_, SIGPIPE) == 0) {
      const timespec zero{0, 0};
      (void)sigtimedwait(&pipeSet_, nullptr, &zero);
    }
    (void)pthread_sigmask(SIG_SETMASK, &oldSet_, nullptr);
    errno = saved;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t oldSet_;
};

// The milliseconds left until deadline (CLOCK_MONOTONIC), at least 0.
int millisecondsUntil(const timespec& deadline) {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long left = (deadline.tv_sec - now.tv_sec) * 1000LL +
                         (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

enum class Put { Written, Failed, TimedOut };

// Writes all count bytes to the non-blocking fd by the deadline. Failed:
// the command is gone (EPIPE) or the pipe broke.
Put writeAll(int fd, const char* data, std::size_t count,
             const timespec& deadline) {
  while (count > 0) {
    const ssize_t put = ::write(fd, data, count);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      pollfd wanted{fd, POLLOUT, 0};
      const int ready = ::poll(&wanted, 1, millisecondsUntil(deadline));
      if (ready == 0) return Put::TimedOut;
      if (ready < 0 && errno != EINTR) return Put::Failed;
      continue;
    }
    if (put <= 0) return Put::Failed;
    data += put;
    count -= static_cast<std::size_t>(put);
  }
  return Put::Written;
}

// Waits until the child pid has ended or the deadline has passed; false
// for the deadline. Where pidfds are missing, waits without a limit.
bool waitUntil(pid_t pid, const timespec& deadline) {
  const UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidFd.get() < 0) return true;
  for (;;) {
    pollfd wanted{pidFd.get(), POLLIN, 0};
    const int ready = ::poll(&wanted, 1, millisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

// Says for the watchdog that a command runs, for the scope.
class LocalCommandScope {
 public:
  LocalCommandScope() { setLocalCommandRunning(true); }
  ~LocalCommandScope() { setLocalCommandRunning(false); }
  LocalCommandScope(const LocalCommandScope&) = delete;
  LocalCommandScope& operator=(const LocalCommandScope&) = delete;
};

// Starts command with the reading end of a new pipe as its standard input.
// Returns the child's id and *writeEnd, or -1.
pid_t startCommand(const std::string& command, int* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd readEnd(fds[0]);
  UniqueFd pipeEnd(fds[1]);
  // The command writes to our standard output: what we showed comes first.
  (void)flushConsole();  // progress only; the command runs regardless
  // A group of its own, so that a run ending midway can end the command
  // with everything it started.
  const pid_t pid = startChild("/bin/sh", {"sh", "-c", command},
                               ChildSetup{readEnd.get(), true});
  if (pid < 0) return -1;
  *writeEnd = pipeEnd.release();
  return pid;
}

}  // namespace

bool pipeToCommand(FileStream* file, long length, const std::string& command,
                   int limitSeconds) {
  const long start = file->tell();
  LocalCommandScope running;
  timespec deadline{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += limitSeconds;
  int writeEnd = -1;
  const pid_t pid = startCommand(command, &writeEnd);
  if (pid < 0) {
    report().logLine(true, "%s: cannot open reply pipe %s\n", programName(),
                     command.c_str());
    (void)file->seek(start + length, 0);
    return false;
  }
  (void)::fcntl(writeEnd, F_SETFL, O_NONBLOCK);  // then the writes block
  bool isShort = false;
  Put put = Put::Written;
  setFedCommand(pid);
  {
    SigpipeBlock block;
    std::vector<char> chunk(kPipeChunkBytes);
    long left = length;
    while (left > 0 && put != Put::TimedOut) {
      const std::size_t want = left < static_cast<long>(chunk.size())
                                   ? static_cast<std::size_t>(left)
                                   : chunk.size();
      const ssize_t got = file->read(chunk.data(), want);
      if (got < static_cast<ssize_t>(want)) {
        isShort = true;
        break;
      }
      if (put == Put::Written)
        put = writeAll(writeEnd, chunk.data(), want, deadline);
      left -= static_cast<long>(want);
    }
    // A message cut short by a failed read must not reach the command as
    // a whole one: it ends before it sees the end of its input.
    if (isShort || put == Put::TimedOut) {
      killFedCommand();
    } else {
      setFedCommand(0);
    }
    ::close(writeEnd);
  }
  const bool isInTime = put != Put::TimedOut && waitUntil(pid, deadline);
  if (!isInTime) (void)::kill(-pid, SIGKILL);  // with all it started
  const int status = waitForChild(pid).shellStatus();
  (void)file->seek(start + length, 0);
  if (isShort) {
    report().logLine(true, "%s: ill reply file: %s\n", programName(),
                     file->name().c_str());
    return false;
  }
  if (!isInTime) {
    report().logLine(true,
                     "%s: reply command %s did not finish within %d seconds\n",
                     programName(), command.c_str(), limitSeconds);
    report().setReportWanted();
    return false;
  }
  if (status != 0) {
    report().logLine(true, "%s: reply command %s failed with status %d\n",
                     programName(), command.c_str(), status);
    report().setReportWanted();
    return false;
  }
  if (put != Put::Written) {
    report().logLine(true,
                     "%s: reply command %s did not read the whole message\n",
                     programName(), command.c_str());
    report().setReportWanted();
    return false;
  }
  return true;
}
