/*
 * Decides when a run may work on the packet. waitForAccess() loops over two tests, isPacketBusy()
 * for an unpacked packet and PacketLock::tryTake() for the lock file, and pauses after a round in
 * which either fails. The lock lives as long as the descriptor inside the PacketLock.
 */
#include "tools/replyadd/packet_access.h"

// The order of the tests matters: the packet is tested for "replies" before
// and again after the lock is taken, which closes the window in which
// another instance could unpack the packet between the first test and the
// lock.

#include <fcntl.h>
#include <sys/file.h>

#include "base/file_names.h"
#include "base/format.h"

bool isPacketBusy(const std::string& directory, bool verbose,
                  const AccessPrinter& print) {
  const std::string path = directory + "/" + "replies";
  UniqueFd file(::open(resolveFileName(path).c_str(), O_RDONLY | O_CLOEXEC));
  const bool busy = file.isOpen();
  if (verbose)
    print(formatString(busy ? "(%s:denied)" : "(%s:ok)", path.c_str()));
  return busy;
}

PacketLock::Attempt PacketLock::tryTake(const std::string& path, bool verbose,
                                        const AccessPrinter& print) {
  // A flock belongs to the open file description, so a lock still held here would make the new
  // attempt on the same file report Held.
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
  // Without the move, file would be closed on return and the lock lost with it.
  if (attempt == Attempt::Taken) descriptor_ = std::move(file);
  return attempt;
}

PacketLock::Attempt waitForAccess(const AccessRequest& request,
                                  PacketLock* lock, const AccessPrinter& print,
                                  const Sleeper& sleep) {
  for (;;) {
    bool busy = isPacketBusy(request.directory, request.verbose, print);
    bool taken = false;
    if (!busy) {
      PacketLock::Attempt attempt =
          lock->tryTake(request.lockPath, request.verbose, print);
      if (attempt == PacketLock::Attempt::CannotOpen) return attempt;
      taken = attempt == PacketLock::Attempt::Taken;
      if (taken) {
        // Moves back to the start of the line, so the second test is shown over the first.
        if (request.verbose) print("\r");
        busy = isPacketBusy(request.directory, request.verbose, print);
        if (!busy) return PacketLock::Attempt::Taken;
        // Not kept during the pause, so that whoever unpacked the packet can take the lock.
        lock->release();
      }
    }
    if (!request.verbose) {
      if (busy) {
        print(formatString("\ranother instance accessing %s",
                           request.packetPath.c_str()));
      } else if (!taken) {
        print(formatString("\ranother instance holding %s",
                           request.lockPath.c_str()));
      }
    }
    // The message stands for 4 seconds and the line is blank for 1, which makes the 5 second
    // interval.
    sleep(4);
    print(formatString("\r%79s\r", ""));
    sleep(1);
  }
}
