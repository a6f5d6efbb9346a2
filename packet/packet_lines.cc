#include "packet/packet_lines.h"

#include "base/ascii.h"

namespace {

// Takes the three fields of line, at tabs or at any white space; fields[i]
// empty when missing. *restAt is where the rest begins (after the third
// field), or line's size. Returns the number of fields found.
int splitFieldsAt(std::string_view line, bool byTabs,
                  std::string_view fields[3], std::size_t* restAt) {
  std::size_t at = 0;
  while (at < line.size() && isAsciiSpace(line[at])) ++at;
  int count = 0;
  for (; count < 3 && at < line.size(); ++count) {
    const std::size_t start = at;
    std::size_t end = at;
    for (;;) {
      while (end < line.size() && !isAsciiSpace(line[end])) ++end;
      if (count == 2 || !byTabs) break;
      // Blanks inside a field of a tab-separated line, unless a tab or the
      // end of the line follows them.
      std::size_t gap = end;
      while (gap < line.size() && isAsciiSpace(line[gap]) && line[gap] != '\t')
        ++gap;
      if (gap == line.size() || line[gap] == '\t') break;
      end = gap;
    }
    fields[count] = line.substr(start, end - start);
    at = end;
    *restAt = at;
    if (count < 2) {
      while (at < line.size() && isAsciiSpace(line[at])) ++at;
    }
  }
  if (count < 3) *restAt = line.size();
  return count;
}

int splitFields(std::string_view line, std::string_view fields[3],
                std::size_t* restAt) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.find('\t') != std::string_view::npos) {
    const int count = splitFieldsAt(line, true, fields, restAt);
    if (count == 3) return count;
    // A line with blanks and a single tab between its fields was written
    // blank-separated; it reads as before.
    for (int i = 0; i < 3; ++i) fields[i] = std::string_view();
  }
  return splitFieldsAt(line, false, fields, restAt);
}

}  // namespace

int splitAreasLine(std::string_view line, AreasLine* entry) {
  *entry = AreasLine();
  std::string_view fields[3];
  std::size_t restAt = 0;
  const int count = splitFields(line, fields, &restAt);
  entry->prefix = fields[0];
  entry->areaName = fields[1];
  entry->encoding = fields[2];
  if (count == 3) {
    std::string_view rest = line.substr(restAt);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    entry->rest = rest;
  }
  return count;
}

std::string formatAreasLine(const AreasLine& entry) {
  std::string line;
  line.reserve(entry.prefix.size() + entry.areaName.size() +
               entry.encoding.size() + entry.rest.size() + 3);
  line.append(entry.prefix).append("\t").append(entry.areaName).append("\t");
  line.append(entry.encoding).append(entry.rest).append("\n");
  return line;
}

std::optional<RepliesLine> parseRepliesLine(std::string_view line) {
  std::string_view fields[3];
  std::size_t restAt = 0;
  if (splitFields(line, fields, &restAt) < 3) return std::nullopt;
  for (std::string_view field : fields) {
    if (field.size() > kMaxRepliesFieldChars) return std::nullopt;
  }
  return RepliesLine{std::string(fields[0]), std::string(fields[1]),
                     std::string(fields[2])};
}
