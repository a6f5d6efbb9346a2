#include "base/header_line.h"

#include "base/ascii.h"

bool isHeaderLine(std::string_view line, std::string_view name) {
  if (line.size() < name.size() + 2) return false;
  if (!startsWithIgnoringAsciiCase(line, name)) return false;
  const char after = line[name.size() + 1];
  return line[name.size()] == ':' && (after == ' ' || after == '\t');
}

bool isHeaderField(std::string_view line, std::string_view name) {
  if (!startsWithIgnoringAsciiCase(line, name)) return false;
  std::size_t i = name.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}
