#pragma once
// Console output of all threads. Each message is formatted completely and
// written with one write under the library lock, so lines of different
// threads never mix.

#include <string_view>

#include "base/format.h"

// Formats (cut to kMaxFormattedChars) and, if the text is not empty, writes
// it to standard output with one write. Returns the write's result (0 for
// an empty text).
int printToConsole(const char* format, ...) PRINTF_FORMAT(1, 2);
int printToConsoleV(const char* format, va_list args) PRINTF_FORMAT(1, 0);

// The same for any descriptor (standard error is 2).
int printToDescriptor(int descriptor, const char* format, ...)
    PRINTF_FORMAT(2, 3);

// Writes text with one write. Returns its length, or -1 if fewer bytes were
// written.
int writeStringToDescriptor(std::string_view text, int descriptor);
