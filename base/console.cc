#include "base/console.h"

#include <unistd.h>

#include <string>

#include "base/locks.h"

namespace {

int writeLocked(int descriptor, const std::string& text) {
  if (text.empty()) return 0;
  MutexLock lock(libraryLock());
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
  ssize_t written = ::write(descriptor, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) return -1;
  return static_cast<int>(written);
}
