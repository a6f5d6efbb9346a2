#pragma once
// One line of AREAS as recaster reads and writes it: three words separated
// by any run of blanks or tabs (message-file prefix, area name, encoding)
// and the rest of the line, which is kept as it stands.

#include <string>
#include <string_view>

struct AreasEntry {
  std::string prefix;
  std::string areaName;
  std::string encoding;
  // Every byte after the encoding word up to the line feed, beginning with
  // the separator that follows the encoding; empty when the encoding ends
  // the line.
  std::string rest;
};

// An AREAS line is read in pieces of at most this many bytes; a longer line
// is read as several lines.
inline constexpr std::size_t kMaxAreasLineBytes = 199;

// Splits line (as read, with its line feed if it has one) into *entry.
// Returns false if it holds fewer than three words; *entry is then partly
// filled.
[[nodiscard]] bool splitAreasLine(std::string_view line, AreasEntry* entry);

// The line as written back: prefix, area name and encoding separated by
// tabs, then the rest and a line feed.
std::string formatAreasLine(const AreasEntry& entry);
