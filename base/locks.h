#pragma once
// The process-wide locks of the foundations. The library lock comes last in
// every lock order (the packet's locks are in packet/packet_locks.h); the
// lookup locks are held only around their own short operation, with no
// other lock. No lock is held across network I/O.

#include "base/mutex.h"

// Every console write and the few system-library services that are not
// thread-safe on their own.
Mutex& libraryLock();
// Host name, service name and local name lookups.
Mutex& hostLookupLock();
Mutex& serviceLookupLock();
Mutex& localNameLock();
