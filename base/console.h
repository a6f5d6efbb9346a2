#pragma once
// Console output of all threads. Each message is formatted completely and
// written with one write under the library lock, so lines of different
// threads never mix.
//
// Progress output (the counters that overwrite themselves on the console
// line) may be held instead: see setConsoleHoldsProgress. Held progress
// always goes out ahead of any later output through this header, so the
// bytes and their order on standard output and standard error stay the same.

#include <cstddef>
#include <string_view>

#include "base/format.h"

// Held progress is written once it reaches this many bytes.
inline constexpr std::size_t kHeldProgressBytes = 4096;

// Formats (cut to kMaxFormattedChars) and, if the text is not empty, writes
// it to standard output with one write, after any held progress. Returns
// the write's result (0 for an empty text).
int printToConsole(const char* format, ...) PRINTF_FORMAT(1, 2);
int printToConsoleV(const char* format, va_list args) PRINTF_FORMAT(1, 0);

// The same for any descriptor (standard error is 2).
int printToDescriptor(int descriptor, const char* format, ...)
    PRINTF_FORMAT(2, 3);

// Writes text with one write. Returns its length, or -1 if fewer bytes were
// written.
int writeStringToDescriptor(std::string_view text, int descriptor);

// Progress output ("\r42%", "(00120k)\b\b\b\b\b\b\b\b"): formatted as
// printToConsole does. Written at once unless progress is held; then it is
// kept until other output comes, kHeldProgressBytes have gathered, or
// flushConsole() is called.
void printProgressToConsole(const char* format, ...) PRINTF_FORMAT(1, 2);

// Whether progress output is held. Off by default: a terminal shows every
// counter as it changes. A program whose standard output is a file or a
// pipe turns it on at start-up, so that a download writes its counters in a
// few writes instead of several per message (each write to a pipe wakes its
// reader). Turning it off writes what is held.
void setConsoleHoldsProgress(bool isHolding);

// Writes held progress output now (before the process ends, before a child
// process shares standard output). Returns false if a write failed.
[[nodiscard]] bool flushConsole();

// As flushConsole, but gives up at once if another thread holds the
// library lock: for the way out of a fatal error.
void flushConsoleIfFree();
