/*
 * Finds the reply packet's path by scanning the configuration file line by line until one line
 * yields a usable value.
 */
#include "tools/replyadd/yarn_config.h"

#include <strings.h>

#include "base/file_stream.h"
#include "base/scan.h"

std::string yarnConfigPath(std::string_view home) {
  return std::string(home) + "/" + "yarn/config";
}

std::optional<std::string> replyPacketFromLine(std::string_view line) {
  std::string key;
  std::string value;
  // Both fields must match: "=/y" fails on the empty key and "reply-packet=" on the missing word,
  // giving counts of 0 and 1.
  if (scanText(line, "%[^=]=%s", &key, &value) != 2) return std::nullopt;
  if (::strcasecmp(key.c_str(), kReplyPacketKey) != 0) return std::nullopt;
  return value;
}

YarnConfigStatus readReplyPacketSetting(const std::string& path,
                                        std::string* value) {
  FileStream config;
  if (!config.open(path.c_str(), FileStream::kRead, /*binary=*/false,
                   /*create=*/false))
    return YarnConfigStatus::CannotOpen;
  std::string line;
  while (config.readLine(&line, kMaxConfigLineChars, /*textMode=*/true)) {
    // Unusable lines are skipped, not reported.
    if (std::optional<std::string> found = replyPacketFromLine(line)) {
      *value = std::move(*found);
      return YarnConfigStatus::Found;
    }
  }
  return YarnConfigStatus::NoEntry;
}
