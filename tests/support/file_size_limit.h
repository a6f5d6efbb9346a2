#pragma once
// Lowers the file-size limit (RLIMIT_FSIZE) of the process for a scope, so
// that a write beyond it fails with EFBIG as on a full disk (SIGXFSZ is
// ignored meanwhile). Nothing else may write files while it is in force.

#include <signal.h>
#include <sys/resource.h>

#include "gtest/gtest.h"

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    EXPECT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved_));
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &lowered));
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void lift() {
    if (isLifted_) return;
    isLifted_ = true;
    EXPECT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved_));
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
  bool isLifted_ = false;
};
