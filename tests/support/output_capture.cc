/*
 * Points a descriptor at a temporary file and keeps a duplicate of its old target for restore().
 */
#include "tests/support/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

OutputCapture::OutputCapture(int descriptor) : descriptor_(descriptor) {
  int fd = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  saved_ = ::dup(descriptor_);
  ::dup2(fd, descriptor_);
  ::close(fd);
}

std::string OutputCapture::text() {
  restore();
  return dir_.read("out");
}

void OutputCapture::restore() {
  if (saved_ < 0) return;
  ::dup2(saved_, descriptor_);
  ::close(saved_);
  // Makes the destructor's restore() do nothing after text().
  saved_ = -1;
}
