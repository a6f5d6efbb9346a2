#include "nntp/nntp_parse.h"

#include <time.h>

#include <cctype>
#include <limits>

#include "base/format.h"
#include "base/scan.h"

namespace {

// A time stamp YYYYMMDDhhmmss has this many digits.
constexpr std::size_t kStampDigits = 14;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isStamp(std::string_view text) {
  if (text.size() < kStampDigits) return false;
  for (std::size_t i = 0; i < kStampDigits; ++i) {
    if (!isDigit(text[i])) return false;
  }
  return true;
}

// True when code stands in text as a number of its own.
bool containsNumber(std::string_view text, std::string_view code) {
  for (std::size_t at = text.find(code); at != std::string_view::npos;
       at = text.find(code, at + 1)) {
    const bool digitBefore = at > 0 && isDigit(text[at - 1]);
    const std::size_t end = at + code.size();
    const bool digitAfter = end < text.size() && isDigit(text[end]);
    if (!digitBefore && !digitAfter) return true;
  }
  return false;
}

}  // namespace

long leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool isNegative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    isNegative = text[i] == '-';
    ++i;
  }
  // Accumulate negatively so that the most negative value fits; clamp like
  // strtol instead of overflowing.
  constexpr long kMin = std::numeric_limits<long>::min();
  long value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) {
      value = kMin;
      continue;
    }
    value = value * 10 - digit;
  }
  if (isNegative) return value;
  return value == kMin ? std::numeric_limits<long>::max() : -value;
}

std::string_view replyText(std::string_view reply) {
  return reply.size() > 4 ? reply.substr(4) : std::string_view();
}

GroupNumbers parseGroupReply(std::string_view reply) {
  GroupNumbers numbers;
  (void)scanText(replyText(reply), "%ld %ld %ld", &numbers.count,
                 &numbers.first, &numbers.last);  // missing ones stay 0
  return numbers;
}

std::string newGroupsCommand(std::string_view previousStamp) {
  if (!isStamp(previousStamp)) return "LIST";
  const std::string date(previousStamp.substr(2, 6));
  const std::string time(previousStamp.substr(8, 6));
  return formatLimited("NEWGROUPS %-6.6s %-6.6s GMT", date.c_str(),
                       time.c_str());
}

int newGroupsExpectedCode(std::string_view previousStamp) {
  return isStamp(previousStamp) ? 231 : 215;
}

std::optional<std::string> parseDateReply(std::string_view reply) {
  std::string word;
  if (scanText(replyText(reply), "%s", &word) != 1) return std::nullopt;
  return word;
}

std::string utcTimeStamp() {
  const time_t now = ::time(nullptr);
  struct tm parts {};
  if (::gmtime_r(&now, &parts) == nullptr) return std::string();
  char text[32];
  const std::size_t length =
      ::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
  return std::string(text, length);
}

bool hasFinalRefusalCode(std::string_view reply) {
  return containsNumber(reply, "435") || containsNumber(reply, "437");
}

std::string_view groupNameOf(std::string_view line) {
  return line.substr(0, line.find(' '));
}
