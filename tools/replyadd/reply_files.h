#pragma once
// The reply files of an unpacked reply packet: "replies" and the message
// files "*.msg", both named without regard to letter case.

#include <string>
#include <string_view>
#include <vector>

// True for a name that "*.msg" matches: it ends in ".msg" (any case) and
// does not begin with "." (a pattern never matches a hidden name).
bool isMsgFileName(std::string_view name);

// True for "replies" (any case) and for what isMsgFileName accepts.
bool isReplyFileName(std::string_view name);

// The regular files of directory that "*.msg" matches, in byte order of
// their names (the order a shell gives); empty when it cannot be read.
std::vector<std::string> msgFilesIn(const std::string& directory);
