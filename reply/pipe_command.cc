#include "reply/pipe_command.h"

// How it works: a pipe, and /bin/sh -c command started by startChild
// (base/child_process.h) with the pipe's reading end as its standard input,
// default signals and a process group of its own.
//
// The parent blocks SIGPIPE on its own thread while it writes, so that a
// command that stops reading turns into a failed write (EPIPE) whatever the
// process's disposition is, and takes a SIGPIPE that became pending before
// it unblocks again.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

// Writes all count bytes; false on failure (EPIPE: the command is gone).
bool writeAll(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t put = ::write(fd, data, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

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

bool pipeToCommand(FileStream* file, long length, const std::string& command) {
  const long start = file->tell();
  int writeEnd = -1;
  const pid_t pid = startCommand(command, &writeEnd);
  if (pid < 0) {
    report().logLine(true, "%s: cannot open reply pipe %s\n", programName(),
                     command.c_str());
    (void)file->seek(start + length, 0);
    return false;
  }
  bool isShort = false;
  bool isWritten = true;
  setFedCommand(pid);
  {
    SigpipeBlock block;
    std::vector<char> chunk(kPipeChunkBytes);
    long left = length;
    while (left > 0) {
      const std::size_t want = left < static_cast<long>(chunk.size())
                                   ? static_cast<std::size_t>(left)
                                   : chunk.size();
      const ssize_t got = file->read(chunk.data(), want);
      if (got < static_cast<ssize_t>(want)) {
        isShort = true;
        break;
      }
      if (isWritten) isWritten = writeAll(writeEnd, chunk.data(), want);
      left -= static_cast<long>(want);
    }
    // A message cut short by a failed read must not reach the command as
    // a whole one: it ends before it sees the end of its input.
    if (isShort) {
      killFedCommand();
    } else {
      setFedCommand(0);
    }
    ::close(writeEnd);
  }
  const int status = waitForChild(pid).shellStatus();
  (void)file->seek(start + length, 0);
  if (isShort) {
    report().logLine(true, "%s: ill reply file: %s\n", programName(),
                     file->name().c_str());
    return false;
  }
  if (status != 0) {
    report().logLine(true, "%s: reply command %s failed with status %d\n",
                     programName(), command.c_str(), status);
    report().setReportWanted();
    return false;
  }
  if (!isWritten) {
    report().logLine(true,
                     "%s: reply command %s did not read the whole message\n",
                     programName(), command.c_str());
    report().setReportWanted();
    return false;
  }
  return true;
}
