#pragma once
// The lines of the packet's two lists, AREAS (what came in) and REPLIES
// (what goes out), split into fields by one rule for every program:
// a line whose fields are separated by tabs is split at tabs (a run of
// white space with a tab in it separates two fields, so a field may hold
// blanks: "Linux news"); any other line (no tab, or too few to separate
// three fields) is split at any run of white space, as older writers made
// them. White space at the start of a line is skipped. The third field is
// one word (it ends at white space); what follows it is the rest of the
// line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// One AREAS line: message-file prefix, area name, encoding.
struct AreasLine {
  std::string prefix;
  std::string areaName;
  std::string encoding;
  // Every byte after the encoding up to the line feed, beginning with the
  // separator that follows the encoding; empty when the encoding ends the
  // line.
  std::string rest;
};

// Splits line (a final LF is not part of the fields) into *entry. Returns
// how many of the three fields it holds (0 to 3); the missing ones and the
// rest are empty.
int splitAreasLine(std::string_view line, AreasLine* entry);

// The line as written: prefix, area name and encoding separated by tabs,
// then the rest and a line feed ("%s\t%s\t%s%s\n").
std::string formatAreasLine(const AreasLine& entry);

// The REPLIES file, as kelpie opens it (looked up without regard to letter
// case, so an offline reader's "REPLIES" is the same file).
inline constexpr const char* kRepliesFileName = "replies";

// A REPLIES field longer than this makes the line malformed.
inline constexpr std::size_t kMaxRepliesFieldChars = 255;

// One REPLIES line: base name of the reply message file, kind, type.
struct RepliesLine {
  std::string baseName;
  std::string kind;  // "mail" or "news"
  std::string type;  // only its first character counts: u, b or B
};

// Splits a REPLIES line (its line end already dropped; text after the type
// is ignored). nullopt when it has fewer than three fields or a field
// longer than kMaxRepliesFieldChars.
std::optional<RepliesLine> parseRepliesLine(std::string_view line);
