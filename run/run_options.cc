/*
 * Keeps one record, built on first use, behind a const accessor.
 */
#include "run/run_options.h"

#include <utility>

namespace {

RunOptions& processOptions() {
  static RunOptions options;  // filled once by installRunOptions
  return options;
}

}  // namespace

const RunOptions& runOptions() { return processOptions(); }

void installRunOptions(RunOptions options) {
  // Assigns in place, so references handed out earlier see the new values.
  processOptions() = std::move(options);
}
