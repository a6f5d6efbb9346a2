#pragma once
// The one translation of received line ends, shared by the line channel
// and text-mode file streams: every CR LF pair becomes LF, and every other
// byte (a lone CR included) stays. A CR at the end of a piece may pair with
// the first byte of the next piece; callers hold it back until then.

#include <cstddef>
#include <vector>

// Translates bytes[0, count) in place and returns the new length. If
// pairLfs is not null, appends pairBase plus the output index of each LF
// that came from a pair.
std::size_t translateCrLf(char* bytes, std::size_t count,
                          std::vector<std::size_t>* pairLfs = nullptr,
                          std::size_t pairBase = 0);
