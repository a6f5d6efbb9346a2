/*
 * Splits an AREAS line into its fields and joins them again, with single tabs between the words.
 */
#include "tools/recaster/areas_entry.h"

#include "base/scan.h"

bool splitAreasLine(std::string_view line, AreasEntry* entry) {
  *entry = AreasEntry();
  // Three is enough: when the encoding ends the line, the last conversion matches nothing and rest
  // stays empty.
  return scanText(line, "%s%s%s%[^\n]", &entry->prefix, &entry->areaName,
                  &entry->encoding, &entry->rest) >= 3;
}

std::string formatAreasLine(const AreasEntry& entry) {
  std::string line = entry.prefix;
  line += '\t';
  line += entry.areaName;
  line += '\t';
  line += entry.encoding;
  line += entry.rest;
  line += '\n';
  return line;
}
