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

#include <cstddef>
#include <mutex>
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

// The requests of a commands file that were not served, gathered while
// the file is served and written back as the file's new text, so that the
// next run asks for them again. Any thread may keep numbers; text() once
// every job has ended.
class UnservedRequests {
 public:
  // For the entries as parseCommandsFile gave them; *entries must outlive
  // this object.
  explicit UnservedRequests(const std::vector<CommandsEntry>* entries);

  // Keeps the numbers low .. high of request entry.
  void keep(std::size_t entry, long low, long high);
  // Keeps request entry whole, as it was read.
  void keepWhole(std::size_t entry);
  // Keeps the rest of the file from request entry on: of its ranges, the
  // numbers from number on in range and every later range, and every
  // later request whole.
  void keepRest(std::size_t entry, std::size_t range, long number);

  // The number of articles kept (a number kept twice counts once).
  long count();
  // One line per request with something kept, in file order:
  // "sendme <group> <n> <low>-<high> ...\n", each number once, ascending;
  // "" when nothing was kept. Ill commands are not kept.
  std::string text();

 private:
  const std::vector<CommandsEntry>& entries_;
  std::mutex mutex_;
  // Per entry: what is kept of it. Guarded by mutex_.
  std::vector<std::vector<RequestedRange>> kept_;
  // Sorts and joins each entry's ranges. Requires: mutex_ held.
  void normalize();
};
