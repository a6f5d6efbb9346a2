#pragma once
// The process-wide locks shared by several components. Lock order (a thread
// holding a lock on the left may take one on the right, never the reverse):
//   packet lock -> log lock (a writer inside a message may log its error)
//   packet lock -> library lock
//   log lock -> report lock -> library lock
// The lookup locks are held only around their own short operation, with no
// other lock. No lock is held across network I/O.

#include "base/mutex.h"

// Every console write and the few system-library services that are not
// thread-safe on their own.
Mutex& libraryLock();
// The packet writer from beginMessage to endMessage.
Mutex& packetLock();
// One log line or a whole log section.
Mutex& logLock();
// Host name, service name and local name lookups.
Mutex& hostLookupLock();
Mutex& serviceLookupLock();
Mutex& localNameLock();
