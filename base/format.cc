/*
 * Formats printf-style text in two passes at most: formatStringV tries a stack buffer first and
 * formats again on the heap only when the text is too long, and the other formatters build on it.
 */
#include "base/format.h"

#include <string.h>

#include <cstdio>

std::string formatStringV(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays good for
  // the second pass.
  va_copy(copy, args);
  char small[512];
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  // length leaves out the terminator: 511 fits here, 512 needs the second pass.
  if (static_cast<std::size_t>(length) < sizeof small)
    return std::string(small, static_cast<std::size_t>(length));
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatStringV(format, args);
  va_end(args);
  return text;
}

std::string formatLimitedV(const char* format, va_list args) {
  std::string text = formatStringV(format, args);
  // Cuts by bytes, so a multibyte character may be split.
  if (text.size() > kMaxFormattedChars) text.resize(kMaxFormattedChars);
  return text;
}

std::string formatLimited(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatLimitedV(format, args);
  va_end(args);
  return text;
}

std::string systemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be buffer.
  return strerror_r(error, buffer, sizeof buffer);
}
