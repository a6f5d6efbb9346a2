#pragma once
// The header-line test of mail messages and news articles, as the status
// log and the send side use it.

#include <string_view>

// True when line begins with name (ASCII case ignored), directly followed
// by ":" and then a blank or a tab: "to:\tjo" is a To line, "To:jo",
// "To : jo" and "Toast: x" are not.
bool isHeaderLine(std::string_view line, std::string_view name);

// True when line is a header field named name by the rule of RFC 5322
// (sections 3.6.8 and 4.5.3): name (ASCII case ignored), blanks or tabs if
// any, then ":". "Bcc:x", "BCC :x" and "bcc:" are Bcc fields; "Bccx: y" is
// not. The SMTP sender leaves out, and sends to, the fields this names.
bool isHeaderField(std::string_view line, std::string_view name);
