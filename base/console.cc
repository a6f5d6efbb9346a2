#include "base/console.h"

// How held progress works: the held text lives in one process-wide buffer
// under the library lock, the lock that every console write takes. Every
// write through this file first writes what is held, so held bytes never
// fall behind output that came after them, whichever thread writes it and
// whether standard output and standard error are one file or two.

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "base/locks.h"
#include "base/no_destructor.h"

namespace {

std::atomic<bool> gHoldsProgress{false};

// Guarded by libraryLock(). Never destroyed: another thread may still
// print while one ends the process with exit().
std::string& heldProgress() {
  static NoDestructor<std::string> held;
  return held.value;
}

// Writes all of text to descriptor. Returns false on a failed write.
bool writeAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes the held progress. Requires: libraryLock() held.
bool writeHeld() {
  std::string& held = heldProgress();
  if (held.empty()) return true;
  const int saved = errno;  // the caller may report an earlier failure
  const bool isWritten = writeAll(1, held);
  held.clear();
  errno = saved;
  return isWritten;
}

int writeLocked(int descriptor, const std::string& text) {
  if (text.empty()) return 0;
  MutexLock lock(libraryLock());
  (void)writeHeld();  // progress is shown on a best-effort basis
  return static_cast<int>(::write(descriptor, text.data(), text.size()));
}

}  // namespace

int printToConsoleV(const char* format, va_list args) {
  return writeLocked(1, formatLimitedV(format, args));
}

int printToConsole(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = printToConsoleV(format, args);
  va_end(args);
  return result;
}

int printToDescriptor(int descriptor, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatLimitedV(format, args);
  va_end(args);
  return writeLocked(descriptor, text);
}

int writeStringToDescriptor(std::string_view text, int descriptor) {
  MutexLock lock(libraryLock());
  (void)writeHeld();  // progress is shown on a best-effort basis
  ssize_t written = ::write(descriptor, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) return -1;
  return static_cast<int>(written);
}

void printProgressToConsole(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatLimitedV(format, args);
  va_end(args);
  if (!gHoldsProgress.load()) {
    (void)writeLocked(1, text);  // progress: nobody to tell of a failure
    return;
  }
  MutexLock lock(libraryLock());
  std::string& held = heldProgress();
  held.append(text);
  if (held.size() >= kHeldProgressBytes) (void)writeHeld();  // as above
}

void setConsoleHoldsProgress(bool isHolding) {
  MutexLock lock(libraryLock());
  gHoldsProgress.store(isHolding);
  if (!isHolding) (void)writeHeld();  // progress: best effort
}

bool flushConsole() {
  MutexLock lock(libraryLock());
  return writeHeld();
}

void flushConsoleIfFree() {
  if (!libraryLock().tryLock()) return;
  (void)writeHeld();  // on the way out: nothing left to do about a failure
  libraryLock().unlock();
}
