// Placeholders for the mode entry points that this build does not contain
// yet. Each one logs that it is missing and fails (a status query fails
// with a negative result). A component that supplies an entry point
// deletes its placeholder here.

#include "base/program.h"
#include "driver/entry_points.h"
#include "packet/report_writer.h"

namespace {

void logMissing(const char* name) {
  report().logLine(true, "%s: %s is not available in this build\n",
                   programName(), name);
}

}  // namespace

bool sendReplies(int /*strategy*/) {
  logMissing("sendReplies");
  return false;
}
