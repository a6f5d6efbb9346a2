#pragma once
// The header-line test of mail messages and news articles, as the status
// log and the send side use it.

#include <string_view>

// True when line begins with name (ASCII case ignored), directly followed
// by ":" and then a blank or a tab: "to:\tjo" is a To line, "To:jo",
// "To : jo" and "Toast: x" are not.
bool isHeaderLine(std::string_view line, std::string_view name);
