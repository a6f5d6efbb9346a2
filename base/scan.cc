// The scan interpreter. It walks the format once: parseDirective reads the
// next directive (white space, a literal byte or a conversion with its
// flags, width and set), and one function per kind of conversion applies
// it to the input. The Scan record keeps the input position, the next
// target, the count of assignments and whether any conversion (suppressed
// or not) has completed, which decides between 0 and -1 when the input
// ends early, as the C library does.

#include "base/scan.h"

#include <climits>
#include <cstdint>

#include "base/ascii.h"

namespace {

// A parsed "%[...]" set: membership of every byte value.
struct ByteSet {
  bool member[256] = {};
};

// The bytes a %s takes: every byte but white space. Built once.
const ByteSet& nonSpaceSet() {
  static const ByteSet set = [] {
    ByteSet s;
    for (int b = 0; b < 256; ++b)
      s.member[b] = !isAsciiSpace(static_cast<char>(b));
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

// One directive of the format.
struct Directive {
  enum class Kind { Space, Literal, Conversion };
  Kind kind = Kind::Literal;
  char literal = 0;           // Literal: the byte to match
  char conversion = 0;        // Conversion: d i u s [ c n
  bool isSuppressed = false;  // "%*"
  bool isLong = false;        // "l"
  std::size_t width = 0;      // 0: none given
  ByteSet set;                // "[": its members; "s": the non-white bytes
};

// Reads the directive at format[*i] into *d and moves *i past it. Returns
// false for a format fault (a "%" without conversion, an unknown one, a
// bracket set without "]").
bool parseDirective(std::string_view format, std::size_t* i, Directive* d) {
  const unsigned char f = static_cast<unsigned char>(format[*i]);
  if (isAsciiSpace(format[*i])) {
    d->kind = Directive::Kind::Space;
    while (*i < format.size() && isAsciiSpace(format[*i])) ++*i;
    return true;
  }
  if (f != '%' || (*i + 1 < format.size() && format[*i + 1] == '%')) {
    d->kind = Directive::Kind::Literal;
    if (f == '%') ++*i;
    d->literal = format[(*i)++];
    return true;
  }
  d->kind = Directive::Kind::Conversion;
  ++*i;  // past '%'
  if (*i < format.size() && format[*i] == '*') {
    d->isSuppressed = true;
    ++*i;
  }
  while (*i < format.size() && format[*i] >= '0' && format[*i] <= '9')
    d->width = d->width * 10 + static_cast<std::size_t>(format[(*i)++] - '0');
  if (*i < format.size() && format[*i] == 'l') {
    d->isLong = true;
    ++*i;
  }
  if (*i >= format.size()) return false;
  d->conversion = format[(*i)++];
  switch (d->conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'c':
    case 'n':
      return true;
    case 's':
      d->set = nonSpaceSet();
      return true;
    case '[':
      return parseSet(format, i, &d->set);
    default:
      return false;
  }
}

// What a directive did to the scan.
enum class Step {
  Continue,  // matched: go on with the next directive
  Mismatch,  // the input does not match: the scan stops with what it has
  Ended,     // the input ended before the directive could match
  Fault,     // a format or target fault
};

// The state of one scan.
struct Scan {
  std::string_view text;
  std::span<const ScanTarget> targets;
  std::size_t at = 0;      // next input byte
  std::size_t next = 0;    // next target
  int assigned = 0;        // assignments made
  bool converted = false;  // some conversion has completed

  const ScanTarget* target() {
    return next < targets.size() ? &targets[next++] : nullptr;
  }
  void skipSpace() {
    while (at < text.size() && isAsciiSpace(text[at])) ++at;
  }
  bool hasEnded() const { return at >= text.size(); }
};

Step matchLiteral(Scan* scan, char literal) {
  if (scan->hasEnded()) return Step::Ended;
  if (scan->text[scan->at] != literal) return Step::Mismatch;
  ++scan->at;
  return Step::Continue;
}

// %d %i %u %ld %lu: white space, then a number clamped to the target type.
Step convertNumber(Scan* scan, const Directive& d) {
  scan->skipSpace();
  if (scan->hasEnded()) return Step::Ended;
  long signedValue = 0;
  unsigned long unsignedValue = 0;
  const bool isSigned = d.conversion != 'u';
  const std::size_t taken = scanNumber(scan->text, scan->at, d.width, isSigned,
                                       d.isLong, &signedValue, &unsignedValue);
  if (taken == 0) return Step::Mismatch;
  scan->at += taken;
  scan->converted = true;
  if (d.isSuppressed) return Step::Continue;
  bool ok;
  if (isSigned && d.isLong)
    ok = store<long>(scan->target(), signedValue);
  else if (isSigned)
    ok = store<int>(scan->target(), static_cast<int>(signedValue));
  else if (d.isLong)
    ok = store<unsigned long>(scan->target(), unsignedValue);
  else
    ok = store<unsigned>(scan->target(), static_cast<unsigned>(unsignedValue));
  if (!ok) return Step::Fault;
  ++scan->assigned;
  return Step::Continue;
}

// %s and %[...]: %s is a run of non-white bytes after white space; a
// bracket set skips nothing. Both take the longest run the width allows;
// %s always takes a byte here, and an empty bracket run is a conversion.
Step convertRun(Scan* scan, const Directive& d) {
  if (d.conversion == 's') scan->skipSpace();
  if (scan->hasEnded()) return Step::Ended;
  const std::size_t start = scan->at;
  while (!scan->hasEnded() &&
         d.set.member[static_cast<unsigned char>(scan->text[scan->at])] &&
         (d.width == 0 || scan->at - start < d.width))
    ++scan->at;
  scan->converted = true;
  if (d.isSuppressed) return Step::Continue;
  if (!storeText(scan->target(), scan->text.substr(start, scan->at - start)))
    return Step::Fault;
  ++scan->assigned;
  return Step::Continue;
}

// %c: exactly width bytes (1 without a width), no skipping.
Step convertChars(Scan* scan, const Directive& d) {
  const std::size_t count = d.width ? d.width : 1;
  if (scan->hasEnded()) return Step::Ended;
  if (scan->text.size() - scan->at < count) return Step::Mismatch;
  if (!d.isSuppressed) {
    if (!storeText(scan->target(), scan->text.substr(scan->at, count)))
      return Step::Fault;
    ++scan->assigned;
  }
  scan->at += count;
  scan->converted = true;
  return Step::Continue;
}

// %n: the bytes consumed so far; neither counted nor a conversion.
Step convertCount(Scan* scan, const Directive& d) {
  if (d.isSuppressed) return Step::Continue;
  if (!store<int>(scan->target(), static_cast<int>(scan->at)))
    return Step::Fault;
  return Step::Continue;
}

Step apply(Scan* scan, const Directive& d) {
  switch (d.kind) {
    case Directive::Kind::Space:
      scan->skipSpace();
      return Step::Continue;
    case Directive::Kind::Literal:
      return matchLiteral(scan, d.literal);
    case Directive::Kind::Conversion:
      break;
  }
  switch (d.conversion) {
    case 'n':
      return convertCount(scan, d);
    case 's':
    case '[':
      return convertRun(scan, d);
    case 'c':
      return convertChars(scan, d);
    default:  // d i u
      return convertNumber(scan, d);
  }
}

}  // namespace

ScanResult scanTargets(std::string_view text, std::string_view format,
                       std::span<const ScanTarget> targets) {
  Scan scan{text, targets};
  std::size_t i = 0;
  while (i < format.size()) {
    Directive directive;
    Step step = parseDirective(format, &i, &directive) ? apply(&scan, directive)
                                                       : Step::Fault;
    if (step == Step::Continue) continue;
    ScanResult result;
    if (step == Step::Fault) {
      result.assigned = -2;
      return result;
    }
    result.assigned =
        step == Step::Ended && !scan.converted ? -1 : scan.assigned;
    return result;
  }
  return ScanResult{scan.assigned, scan.at};
}
