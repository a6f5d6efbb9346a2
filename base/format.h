#pragma once
// printf-style formatting into std::string, with the compiler checking every
// format against its arguments.

#include <cstdarg>
#include <cstddef>
#include <string>

#define PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))

// Console messages, commands sent to a server and formatted file lines are
// formatted into a buffer of 5120 bytes with its terminator: the text keeps
// at most this many bytes and the rest is lost.
inline constexpr std::size_t kMaxFormattedChars = 5119;

// Returns the formatted text, whole.
std::string formatString(const char* format, ...) PRINTF_FORMAT(1, 2);
std::string formatStringV(const char* format, va_list args) PRINTF_FORMAT(1, 0);

// Returns the formatted text cut to kMaxFormattedChars.
std::string formatLimited(const char* format, ...) PRINTF_FORMAT(1, 2);
std::string formatLimitedV(const char* format, va_list args)
    PRINTF_FORMAT(1, 0);

// The system's text for the error number error (as strerror gives it), safe
// to call from any thread.
std::string systemErrorText(int error);
