#include "base/locks.h"

// Each lock is created on first use, exactly once (function-local statics
// are initialised thread-safely), and lives until the process exits.
Mutex& libraryLock() {
  static Mutex lock;
  return lock;
}
Mutex& statisticsLock() {
  static Mutex lock;
  return lock;
}
Mutex& packetLock() {
  static Mutex lock;
  return lock;
}
Mutex& logLock() {
  static Mutex lock;
  return lock;
}
Mutex& hostLookupLock() {
  static Mutex lock;
  return lock;
}
Mutex& serviceLookupLock() {
  static Mutex lock;
  return lock;
}
Mutex& localNameLock() {
  static Mutex lock;
  return lock;
}
