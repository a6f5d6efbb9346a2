#pragma once
// One run at a time in a packet directory. Every program that writes the
// packet (kelpie in every mode, gleaner, recaster) takes an exclusive flock
// on the directory itself for its whole run, so no lock file is created;
// a second run finds it taken and stops before it touches a file. The lock
// is not inherited by the commands the run starts (close-on-exec), and the
// system drops it when the process ends, however it ends.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/unique_fd.h"

class PacketDirectoryLock {
 public:
  PacketDirectoryLock() = default;
  PacketDirectoryLock(const PacketDirectoryLock&) = delete;
  PacketDirectoryLock& operator=(const PacketDirectoryLock&) = delete;

  // Takes the lock on directory without waiting; held until destruction.
  // Returns false when another process holds it (holder() then names that
  // process if the system says which). A directory that cannot be opened,
  // or a file system that cannot lock, gives true: the run then goes on
  // unguarded, and its own file errors tell the user.
  [[nodiscard]] bool lock(const std::string& directory);

  // The process that holds the lock refused by lock(), or 0 if unknown.
  pid_t holder() const { return holder_; }

  // The message for a refused lock: "<program>: the packet in <directory>
  // is in use by process <pid> (<name>)\n", without " (<name>)" when the
  // name is unknown, or "... is in use by another process\n" when the
  // process is.
  std::string inUseMessage() const;

 private:
  UniqueFd directory_;
  std::string shownDirectory_;
  pid_t holder_ = 0;
};

// The process that holds a flock on the file of device and inode, as
// procLocks (the text of /proc/locks) lists it; 0 if none is listed.
pid_t findFlockHolder(std::string_view procLocks, dev_t device, ino_t inode);
