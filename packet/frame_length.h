#pragma once
// The length field of the binary packet formats (AREAS encodings "b" and
// "B", REPLIES types "b" and "B"): 4 bytes, most significant first, in
// front of each message's text, counting the text only.

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kFrameLengthBytes = 4;
// The longest text a length field can describe.
inline constexpr std::uint64_t kMaxFrameLength = UINT32_MAX;

// Writes the field for length into bytes[0..3].
void encodeFrameLength(std::uint32_t length, char* bytes);

// Appends the field for length to *out.
void appendFrameLength(std::string* out, std::uint32_t length);

// The length that the field at bytes[0..3] holds.
std::uint32_t decodeFrameLength(const void* bytes);
