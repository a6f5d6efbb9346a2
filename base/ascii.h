#pragma once
// ASCII character classes, letter case and numbers, the same in every
// locale: protocol words, header names, group names and packet file names
// compare without regard to the case of A-Z and a-z only; every other byte
// stands for itself.

#include <optional>
#include <string>
#include <string_view>

inline bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// White space as the C locale has it: blank, tab, LF, VT, FF, CR.
inline bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// 0-9 and a-f: the hexadecimal digits our own files write.
inline bool isLowerHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f');
}

inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// text with A-Z as a-z, and the other way round.
std::string lowerAscii(std::string_view text);
std::string upperAscii(std::string_view text);

// True if a and b are equal when A-Z count as a-z.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// True if text begins with prefix when A-Z count as a-z.
bool startsWithIgnoringAsciiCase(std::string_view text,
                                 std::string_view prefix);

// The leading decimal number of text after optional white space and sign,
// as atol reads it: 0 when there is none; a number beyond the range of long
// gives LONG_MAX or LONG_MIN, as strtol clamps it.
long leadingNumber(std::string_view text);

// All of text as a decimal number of digits only (no sign, no blank), the
// form our own files write counts in; nullopt for anything else, a number
// beyond the range of long included.
std::optional<long> parseDecimal(std::string_view text);

// bytes as two lower-case hexadecimal digits each ("\x01\xab" is "01ab").
std::string lowerHex(std::string_view bytes);
