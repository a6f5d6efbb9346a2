#include "base/line_ends.h"

#include <cstring>

std::size_t translateCrLf(char* bytes, std::size_t count,
                          std::vector<std::size_t>* pairLfs,
                          std::size_t pairBase) {
  // Runs between CRs move in one piece.
  std::size_t w = 0;
  std::size_t r = 0;
  while (r < count) {
    const void* found = std::memchr(bytes + r, '\r', count - r);
    const std::size_t cr =
        found
            ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes)
            : count;
    if (w != r) std::memmove(bytes + w, bytes + r, cr - r);
    w += cr - r;
    r = cr;
    if (r >= count) break;
    if (r + 1 < count && bytes[r + 1] == '\n') {
      if (pairLfs != nullptr) pairLfs->push_back(pairBase + w);
      ++r;  // drop the CR of the pair; its LF lands at w
      continue;
    }
    bytes[w++] = bytes[r++];  // a lone CR stays
  }
  return w;
}
