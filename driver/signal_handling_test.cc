#include "driver/signal_handling.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace {

TEST(SignalHandling, RetriesARefusedStartOnlySoOften) {
  struct Case {
    const char* name;
    int refusals;  // EAGAIN answers before the final one
    int final;     // the answer after them
    int result;
    int calls;
  };
  const Case cases[] = {
      {"starts at once", 0, 0, 0, 1},
      {"starts after two refusals", 2, 0, 0, 3},
      {"other failure ends the tries", 1, EINVAL, EINVAL, 2},
      // A shortage that does not pass gives up instead of hanging.
      {"always refused", 1000, 0, EAGAIN, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const int result = retryRefusedStart(
        [&] { return calls++ < c.refusals ? EAGAIN : c.final; },
        /*attempts=*/5, /*pauseMs=*/0);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.calls, calls);
  }
}

}  // namespace
