/*
 * Keeps the run's single settings record and works out, from a record's mode and its mail and news
 * switches, which servers matter.
 */
#include "run/run_options.h"

#include <utility>

namespace {

RunOptions& processOptions() {
  static RunOptions options;  // filled once by installRunOptions
  return options;
}

}  // namespace

bool doNntpServersMatter(const RunOptions& options) {
  switch (options.mode) {
    case RunMode::Send:
    case RunMode::CatchUp:
      return true;
    case RunMode::Receive:
    case RunMode::Query:
      return options.getNews;
  }
  // Reached only if mode holds none of the enumerators.
  return false;
}

bool doesPop3ServerMatter(const RunOptions& options) {
  return (options.mode == RunMode::Receive || options.mode == RunMode::Query) &&
         options.getMail;
}

bool doesSmtpServerMatter(const RunOptions& options) {
  return options.mode == RunMode::Send;
}

const RunOptions& runOptions() { return processOptions(); }

// Assigns in place, so a reference taken earlier from runOptions() sees the new values.
void installRunOptions(RunOptions options) {
  processOptions() = std::move(options);
}
