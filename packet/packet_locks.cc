#include "packet/packet_locks.h"

#include "base/no_destructor.h"

// Each lock is created on first use, exactly once, and never destroyed: a
// thread may still take it while another ends the process with exit().
Mutex& packetLock() {
  static NoDestructor<Mutex> lock;
  return lock.value;
}
Mutex& logLock() {
  static NoDestructor<Mutex> lock;
  return lock.value;
}
