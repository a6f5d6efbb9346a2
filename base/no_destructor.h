#pragma once
// Storage for a process-wide object that is never destroyed. A fatal error
// may end the process with exit() on one thread while others still log,
// lock or close connections; an object that static destruction had already
// torn down would then be used after its end. The object lives until the
// process is gone, so the operating system reclaims it.

#include <utility>

template <typename T>
union NoDestructor {
  template <typename... Args>
  explicit NoDestructor(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~NoDestructor() {}  // deliberately leaves value alone
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T value;
};
