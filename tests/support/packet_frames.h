#pragma once
// The length-framed form of messages in a binary packet area, for tests
// that build packets: each text behind its 4-byte big-endian length.

#include <cstdint>
#include <string>
#include <vector>

#include "packet/frame_length.h"

inline std::string framed(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    appendFrameLength(&out, static_cast<std::uint32_t>(t.size()));
    out += t;
  }
  return out;
}
