#pragma once
// Access to the reply packet among several users of it: the offline reader
// and other replyadd instances hold an exclusive advisory lock (flock) on
// the lock file while they work. (Each instance unpacks the packet into a
// private directory of its own, so a "replies" beside the packet, the
// reader's own, says nothing about other instances.)

#include <functional>
#include <string>

#include "base/unique_fd.h"

// Console output of the waiting run goes through this (standard output in
// the program; tests collect it).
using AccessPrinter = std::function<void(const std::string& text)>;

// The exclusive lock on the lock file. Held from a successful tryTake until
// release or destruction (or the end of the process).
class PacketLock {
 public:
  enum class Attempt {
    Taken,       // the lock is ours
    Held,        // another process holds it
    CannotOpen,  // the file cannot be opened for writing; errno set
  };

  // Opens path for writing without creating it and takes the lock without
  // waiting. In verbose mode prints "(%s:ok)" or "(%s:denied)" with path.
  Attempt tryTake(const std::string& path, bool verbose,
                  const AccessPrinter& print);
  void release() { descriptor_.reset(); }
  bool isHeld() const { return descriptor_.isOpen(); }

 private:
  UniqueFd descriptor_;
};

struct AccessRequest {
  std::string packetPath;  // as shown in messages
  std::string lockPath;
  bool verbose = false;
};

// Pauses for a number of seconds (tests pass one that only counts).
using Sleeper = std::function<void(int seconds)>;

// Waits, one attempt every 5 seconds and without limit, until the lock is
// taken. Not verbose, a failed attempt prints "\ranother instance holding
// %s" (the lock path); after each failed attempt "\r%79s\r" clears the
// line. Returns Taken with *lock held (verbose: after a "\r"), or
// CannotOpen (errno set) when the lock file cannot be opened at all: no
// waiting makes such a file free.
PacketLock::Attempt waitForAccess(const AccessRequest& request,
                                  PacketLock* lock, const AccessPrinter& print,
                                  const Sleeper& sleep);
