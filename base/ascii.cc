/*
 * Folds case, compares text and converts numbers byte by byte, without asking the locale. The
 * string forms of the case functions apply the inline char forms to a copy, and both comparisons
 * rest on that same folding. The two number readers differ in strictness: one takes the digits it
 * finds and clamps, the other refuses the whole text unless all of it fits.
 */
#include "base/ascii.h"

#include <charconv>
#include <limits>

std::string lowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = lowerAscii(c);
  return result;
}

std::string upperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = upperAscii(c);
  return result;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoringAsciiCase(a, b);
}

bool startsWithIgnoringAsciiCase(std::string_view text,
                                 std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

long leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isAsciiSpace(text[i])) ++i;
  bool isNegative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    isNegative = text[i] == '-';
    ++i;
  }
  // Accumulate negatively so that the most negative value fits; clamp like
  // strtol instead of overflowing.
  constexpr long kMin = std::numeric_limits<long>::min();
  long value = 0;
  for (; i < text.size() && isAsciiDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    // With a 64-bit long and value at -922337203685477580, digit 8 passes and gives exactly kMin,
    // while 9 raises the bound to -922337203685477579 and clamps. A clamped value stays below the
    // bound, so further digits change nothing.
    if (value < (kMin + digit) / 10) {
      value = kMin;
      continue;
    }
    value = value * 10 - digit;
  }
  if (isNegative) return value;
  // kMin has no positive counterpart, so negating it would overflow.
  return value == kMin ? std::numeric_limits<long>::max() : -value;
}

std::optional<long> parseDecimal(std::string_view text) {
  // from_chars alone would take a leading "-".
  if (text.empty() || !isAsciiDigit(text[0])) return std::nullopt;
  long value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping short of the end means a stray byte, as in "1x".
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xab would otherwise shift to a negative index.
    const unsigned char byte = static_cast<unsigned char>(c);
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  return text;
}
