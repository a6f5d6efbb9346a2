#pragma once
// The process-wide locks of the packet and the status log. Lock order (a
// thread holding a lock on the left may take one on the right, never the
// reverse):
//   packet lock -> log lock (a writer inside a message may log its error)
//   packet lock -> library lock
//   log lock -> report lock -> library lock
// The library lock is base's (base/locks.h). No lock is held across
// network I/O.

#include "base/mutex.h"

// The packet writer from beginMessage to endMessage.
Mutex& packetLock();
// One log line or a whole log section.
Mutex& logLock();
