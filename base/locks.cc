#include "base/locks.h"

#include "base/no_destructor.h"

// Each lock is created on first use, exactly once (function-local statics
// are initialised thread-safely), and is never destroyed: a thread may
// still take it while another ends the process with exit().
Mutex& libraryLock() {
  static NoDestructor<Mutex> lock;
  return lock.value;
}
Mutex& hostLookupLock() {
  static NoDestructor<Mutex> lock;
  return lock.value;
}
Mutex& serviceLookupLock() {
  static NoDestructor<Mutex> lock;
  return lock.value;
}
Mutex& localNameLock() {
  static NoDestructor<Mutex> lock;
  return lock.value;
}
