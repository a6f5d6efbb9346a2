#pragma once
// Sends one console descriptor (1 or 2) into a temporary file for its
// lifetime; text() restores the descriptor and returns what arrived.

#include <string>

#include "tests/support/temp_dir.h"

class OutputCapture {
 public:
  explicit OutputCapture(int descriptor);
  ~OutputCapture() { restore(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written to the descriptor since construction. Ends the
  // capture.
  std::string text();

 private:
  void restore();

  int descriptor_;
  int saved_ = -1;
  TempDir dir_;
};
