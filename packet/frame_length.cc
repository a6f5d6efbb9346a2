/*
 * Converts a length to and from its 4-byte field by shifting, so the host's byte order does not
 * matter.
 */
#include "packet/frame_length.h"

void encodeFrameLength(std::uint32_t length, char* bytes) {
  for (std::size_t i = 0; i < kFrameLengthBytes; ++i)
    bytes[i] = static_cast<char>(length >> (8 * (kFrameLengthBytes - 1 - i)));
}

void appendFrameLength(std::string* out, std::uint32_t length) {
  char bytes[kFrameLengthBytes];
  encodeFrameLength(length, bytes);
  out->append(bytes, kFrameLengthBytes);
}

std::uint32_t decodeFrameLength(const void* bytes) {
  // Read as unsigned: a signed char of 0x80 or more would sign-extend and overwrite the higher
  // bits.
  const auto* field = static_cast<const unsigned char*>(bytes);
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kFrameLengthBytes; ++i)
    length = (length << 8) | field[i];
  return length;
}
