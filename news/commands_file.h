#pragma once
// The "commands" file of article requests, read into a list of requests
// apart from serving them, so that tests can feed it text.
//
// Form: words separated by white space; each request is "sendme" (any
// letter case), a group name, and on the same line article numbers and
// ranges ("105-107") separated by blanks or tabs. The list ends at the
// first text that is not a number (a comma, say) or at the line's end; the
// rest of that line is skipped. Any other word in place of "sendme" is an
// ill command: its line is skipped.

#include <string>
#include <string_view>
#include <vector>

// The file's name in the packet directory.
inline constexpr const char* kCommandsFileName = "commands";

// One range of requested numbers; high < low asks for low alone.
struct RequestedRange {
  long low = 0;
  long high = 0;
  friend bool operator==(const RequestedRange&,
                         const RequestedRange&) = default;
};

// One entry of the file.
struct CommandsEntry {
  // The word in place of "sendme" when it is not; empty for a request.
  std::string illWord;
  std::string group;  // empty: "sendme" without a group (skipped)
  std::vector<RequestedRange> ranges;
};

// The entries of the file's text (text mode: CR already dropped).
std::vector<CommandsEntry> parseCommandsFile(std::string_view text);
