#pragma once
// The offline reader's configuration file, from which the reply packet's
// path is taken when the command line names none.

#include <optional>
#include <string>
#include <string_view>

// The configuration file: HOME + "/" + "yarn/config".
std::string yarnConfigPath(std::string_view home);

// The key naming the reply packet, compared without regard to case.
inline constexpr const char* kReplyPacketKey = "reply-packet";

// A configuration line keeps at most this many characters; the rest of a
// longer line is dropped.
inline constexpr std::size_t kMaxConfigLineChars = 511;

// Reads one line as "%[^=]=%s": the key is everything before the first
// "=" (blanks included, so ' reply-packet' is another key), the value the
// first word after it. Returns the value when the key is kReplyPacketKey
// and the value is not empty, else nullopt.
std::optional<std::string> replyPacketFromLine(std::string_view line);

enum class YarnConfigStatus { Found, CannotOpen, NoEntry };

// Reads the configuration file at path (text mode) and stores in *value the
// value of its first line that names the reply packet. Returns Found,
// CannotOpen (errno set) or NoEntry; *value is left alone unless Found.
YarnConfigStatus readReplyPacketSetting(const std::string& path,
                                        std::string* value);
