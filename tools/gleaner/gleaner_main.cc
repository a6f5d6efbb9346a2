// gleaner: copies the news articles of the SOUP packet in the current
// directory that match a regular expression into a new mail area.

#include <string>
#include <vector>

#include "base/program.h"
#include "tools/gleaner/gleaner.h"

int main(int argc, char** argv) {
  reserveStandardDescriptors();
  installOutOfMemoryHandler();
  setProgramName(argv[0]);
  return runGleaner(std::vector<std::string>(argv, argv + argc));
}
