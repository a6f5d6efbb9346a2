// The scan interpreter. It walks the format once, directive by directive,
// keeping the count of assignments and whether any conversion (suppressed
// or not) has completed, which decides between 0 and -1 when the input
// ends early, as the C library does.

#include "base/scan.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace {

bool isSpace(unsigned char c) { return std::isspace(c) != 0; }

enum class Length { Int, Long };

// A parsed "%[...]" set: membership of every byte value.
struct ByteSet {
  bool member[256] = {};
};

// The bytes a %s takes: every byte but white space. Built once.
const ByteSet& nonSpaceSet() {
  static const ByteSet set = [] {
    ByteSet s;
    for (int b = 0; b < 256; ++b)
      s.member[b] = !isSpace(static_cast<unsigned char>(b));
    return s;
  }();
  return set;
}

// Parses the set after "%[" at format[*i]; leaves *i after the "]".
bool parseSet(std::string_view format, std::size_t* i, ByteSet* set) {
  std::size_t p = *i;
  bool negate = false;
  if (p < format.size() && format[p] == '^') {
    negate = true;
    ++p;
  }
  bool in[256] = {};
  std::size_t start = p;
  while (p < format.size() && (format[p] != ']' || p == start)) {
    unsigned char c = static_cast<unsigned char>(format[p]);
    if (p + 2 < format.size() && format[p + 1] == '-' && format[p + 2] != ']') {
      unsigned char last = static_cast<unsigned char>(format[p + 2]);
      for (int b = c; b <= last; ++b) in[b] = true;
      p += 3;
      continue;
    }
    in[c] = true;
    ++p;
  }
  if (p >= format.size()) return false;  // no closing "]"
  *i = p + 1;
  for (int b = 0; b < 256; ++b) set->member[b] = in[b] != negate;
  return true;
}

// Scans an optionally signed decimal number of at most width bytes.
// Returns the bytes taken (0 if no digit), the value clamped to range.
std::size_t scanNumber(std::string_view text, std::size_t at, std::size_t width,
                       bool isSigned, bool isLong, long* signedValue,
                       unsigned long* unsignedValue) {
  std::size_t end = width ? std::min(text.size(), at + width) : text.size();
  std::size_t p = at;
  bool negative = false;
  if (p < end && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  std::size_t digitsStart = p;
  unsigned long long magnitude = 0;
  bool overflow = false;
  while (p < end && text[p] >= '0' && text[p] <= '9') {
    unsigned digit = static_cast<unsigned>(text[p] - '0');
    if (magnitude > (ULLONG_MAX - digit) / 10)
      overflow = true;
    else
      magnitude = magnitude * 10 + digit;
    ++p;
  }
  if (p == digitsStart) return 0;
  if (isSigned) {
    long long limitMax = isLong ? LONG_MAX : INT_MAX;
    long long limitMin = isLong ? LONG_MIN : INT_MIN;
    // The magnitude of limitMin, computed without overflowing.
    unsigned long long minMagnitude =
        static_cast<unsigned long long>(-(limitMin + 1)) + 1;
    long long value;
    if (negative && (overflow || magnitude >= minMagnitude))
      value = limitMin;
    else if (negative)
      value = -static_cast<long long>(magnitude);  // below minMagnitude: fits
    else if (overflow || magnitude > static_cast<unsigned long long>(limitMax))
      value = limitMax;
    else
      value = static_cast<long long>(magnitude);
    *signedValue = static_cast<long>(value);
  } else {
    unsigned long long limit = isLong ? ULONG_MAX : UINT_MAX;
    unsigned long long value;
    if (overflow || magnitude > limit)
      value = limit;  // out of range: the limit, whatever the sign
    else
      value = negative ? (limit - magnitude + 1) & limit : magnitude;
    *unsignedValue = static_cast<unsigned long>(value);
  }
  return p - at;
}

template <typename T>
bool store(const ScanTarget* target, T value) {
  if (target == nullptr) return false;
  T* const* slot = std::get_if<T*>(target);
  if (slot == nullptr || *slot == nullptr) return false;
  **slot = value;
  return true;
}

bool storeText(const ScanTarget* target, std::string_view value) {
  if (target == nullptr) return false;
  std::string* const* slot = std::get_if<std::string*>(target);
  if (slot == nullptr || *slot == nullptr) return false;
  (*slot)->assign(value);
  return true;
}

}  // namespace

ScanResult scanTargets(std::string_view text, std::string_view format,
                       std::span<const ScanTarget> targets) {
  ScanResult result;
  std::size_t at = 0;      // next input byte
  std::size_t next = 0;    // next target
  bool converted = false;  // some conversion has completed
  auto ended = [&]() {
    if (!converted) result.assigned = -1;
    return result;
  };
  auto fault = [&]() {
    result.assigned = -2;
    result.consumed = std::string_view::npos;
    return result;
  };
  auto target = [&]() -> const ScanTarget* {
    return next < targets.size() ? &targets[next++] : nullptr;
  };

  std::size_t i = 0;
  while (i < format.size()) {
    unsigned char f = static_cast<unsigned char>(format[i]);
    if (isSpace(f)) {
      while (i < format.size() &&
             isSpace(static_cast<unsigned char>(format[i])))
        ++i;
      while (at < text.size() && isSpace(static_cast<unsigned char>(text[at])))
        ++at;
      continue;
    }
    if (f != '%' || (i + 1 < format.size() && format[i + 1] == '%')) {
      if (f == '%') ++i;
      if (at >= text.size()) return ended();
      if (text[at] != format[i]) return result;
      ++at;
      ++i;
      continue;
    }
    ++i;  // past '%'
    bool suppress = false;
    if (i < format.size() && format[i] == '*') {
      suppress = true;
      ++i;
    }
    std::size_t width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9')
      width = width * 10 + static_cast<std::size_t>(format[i++] - '0');
    Length length = Length::Int;
    if (i < format.size() && format[i] == 'l') {
      length = Length::Long;
      ++i;
    }
    if (i >= format.size()) return fault();
    char conversion = format[i++];
    switch (conversion) {
      case 'n':
        if (!suppress && !store<int>(target(), static_cast<int>(at)))
          return fault();
        continue;
      case 'd':
      case 'i':
      case 'u': {
        while (at < text.size() &&
               isSpace(static_cast<unsigned char>(text[at])))
          ++at;
        if (at >= text.size()) return ended();
        long signedValue = 0;
        unsigned long unsignedValue = 0;
        bool isSigned = conversion != 'u';
        std::size_t taken =
            scanNumber(text, at, width, isSigned, length == Length::Long,
                       &signedValue, &unsignedValue);
        if (taken == 0) return result;
        at += taken;
        if (!suppress) {
          bool ok;
          if (isSigned && length == Length::Long)
            ok = store<long>(target(), signedValue);
          else if (isSigned)
            ok = store<int>(target(), static_cast<int>(signedValue));
          else if (length == Length::Long)
            ok = store<unsigned long>(target(), unsignedValue);
          else
            ok =
                store<unsigned>(target(), static_cast<unsigned>(unsignedValue));
          if (!ok) return fault();
          ++result.assigned;
        }
        converted = true;
        continue;
      }
      case 's':
      case '[': {
        // %s is a run of non-white bytes after white space; a bracket set
        // skips nothing. Both take the longest run the width allows.
        ByteSet set;
        if (conversion == 's') {
          while (at < text.size() &&
                 isSpace(static_cast<unsigned char>(text[at])))
            ++at;
          set = nonSpaceSet();
        } else if (!parseSet(format, &i, &set)) {
          return fault();
        }
        if (at >= text.size()) return ended();
        std::size_t start = at;
        while (at < text.size() &&
               set.member[static_cast<unsigned char>(text[at])] &&
               (width == 0 || at - start < width))
          ++at;
        // %s always takes a byte here; an empty bracket run is a conversion.
        if (!suppress) {
          if (!storeText(target(), text.substr(start, at - start)))
            return fault();
          ++result.assigned;
        }
        converted = true;
        continue;
      }
      case 'c': {
        std::size_t count = width ? width : 1;
        if (at >= text.size()) return ended();
        if (text.size() - at < count) return result;
        if (!suppress) {
          if (!storeText(target(), text.substr(at, count))) return fault();
          ++result.assigned;
        }
        at += count;
        converted = true;
        continue;
      }
      default:
        return fault();
    }
  }
  result.consumed = at;
  return result;
}
