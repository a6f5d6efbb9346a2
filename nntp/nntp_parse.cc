#include "nntp/nntp_parse.h"

#include <time.h>

#include "base/format.h"
#include "base/scan.h"

namespace {

// A time stamp YYYYMMDDhhmmss has this many digits.
constexpr std::size_t kStampDigits = 14;

bool isStamp(std::string_view text) {
  if (text.size() < kStampDigits) return false;
  for (std::size_t i = 0; i < kStampDigits; ++i) {
    if (!isAsciiDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view replyText(std::string_view reply) {
  // substr(4) throws on fewer than four characters, so "211" must take the other branch. The
  // result points into the caller's text.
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

bool isAlreadyPosted(std::string_view reply) {
  const long code = statusCode(reply);
  // INN's reader server refuses a POST with its feed's answer behind 441.
  return code == 435 || (code == 441 && statusCode(replyText(reply)) == 435);
}

std::string_view groupNameOf(std::string_view line) {
  // Without a blank, find() gives npos and substr() keeps the whole line.
  return line.substr(0, line.find(' '));
}

bool offersCapability(const std::vector<std::string>& capabilities,
                      std::string_view keyword) {
  for (const std::string& line : capabilities) {
    const std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    std::size_t end = line.find_first_of(" \t", at);
    if (end == std::string::npos) end = line.size();
    if (equalsIgnoringAsciiCase(std::string_view(line).substr(at, end - at),
                                keyword))
      return true;
  }
  return false;
}

bool offersCompressDeflate(const std::vector<std::string>& capabilities) {
  for (const std::string& line : capabilities) {
    bool isCompress = false;
    std::size_t at = 0;
    for (int word = 0;; ++word) {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string::npos) break;
      std::size_t end = line.find_first_of(" \t", at);
      if (end == std::string::npos) end = line.size();
      const std::string_view text(line.data() + at, end - at);
      if (word == 0) isCompress = equalsIgnoringAsciiCase(text, "COMPRESS");
      if (!isCompress) break;
      if (word > 0 && equalsIgnoringAsciiCase(text, "DEFLATE")) return true;
      at = end;
    }
  }
  return false;
}
