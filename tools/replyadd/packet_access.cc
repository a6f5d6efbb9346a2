/*
 * Takes an exclusive flock on the lock file, either in one attempt or by repeating attempts until
 * one succeeds. waitForAccess() calls tryTake() in a loop and sleeps only when the lock is held
 * elsewhere; a file that cannot be opened ends the loop.
 */
#include "tools/replyadd/packet_access.h"

#include <fcntl.h>
#include <sys/file.h>

#include "base/file_names.h"
#include "base/format.h"

PacketLock::Attempt PacketLock::tryTake(const std::string& path, bool verbose,
                                        const AccessPrinter& print) {
  // flock conflicts between separate opens of a file even within one process, so a lock still held
  // here would deny the new attempt.
  release();
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  Attempt attempt = Attempt::CannotOpen;
  if (file.isOpen()) {
    int result;
    do {
      result = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    attempt = result == 0 ? Attempt::Taken : Attempt::Held;
  }
  if (verbose) {
    print(formatString("(%s:%s)", path.c_str(),
                       attempt == Attempt::Taken ? "ok" : "denied"));
  }
  // Otherwise file closes its descriptor on return.
  if (attempt == Attempt::Taken) descriptor_ = std::move(file);
  return attempt;
}

PacketLock::Attempt waitForAccess(const AccessRequest& request,
                                  PacketLock* lock, const AccessPrinter& print,
                                  const Sleeper& sleep) {
  for (;;) {
    const PacketLock::Attempt attempt =
        lock->tryTake(request.lockPath, request.verbose, print);
    if (attempt == PacketLock::Attempt::CannotOpen) return attempt;
    if (attempt == PacketLock::Attempt::Taken) {
      if (request.verbose) print("\r");
      return attempt;
    }
    if (!request.verbose) {
      print(formatString("\ranother instance holding %s",
                         request.lockPath.c_str()));
    }
    // The message stays visible for 4 seconds, then the line is blank for 1.
    sleep(4);
    print(formatString("\r%79s\r", ""));
    sleep(1);
  }
}
