#pragma once
// Compression of a connection with raw DEFLATE (RFC 1951) in both
// directions, as NNTP's COMPRESS DEFLATE (RFC 8054) wants it: one deflate
// stream for what is sent and one inflate stream for what arrives, each
// running for the rest of the connection, with no zlib or gzip framing
// (zlib window bits -15). The link only transforms bytes; the line channel
// reads and writes the descriptor (or TLS) around it.
//
// A DeflateLink belongs to the thread that uses its connection.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct z_stream_s;

class DeflateLink {
 public:
  ~DeflateLink();
  DeflateLink(const DeflateLink&) = delete;
  DeflateLink& operator=(const DeflateLink&) = delete;

  // Both streams ready; nullptr when zlib cannot set them up (no memory).
  static std::unique_ptr<DeflateLink> start();

  // Compresses size bytes of data and appends what zlib gives out to *out.
  // With flush, ends with a sync flush (Z_SYNC_FLUSH): everything given so
  // far can be decompressed by the peer from *out alone. Without it zlib
  // may keep bytes back for better compression. False only when zlib
  // fails (then the link is of no further use).
  [[nodiscard]] bool compress(const char* data, std::size_t size, bool flush,
                              std::string* out);
  // True when bytes were given to compress since the last flush.
  bool hasUnflushed() const { return hasUnflushed_; }

  // Room for compressed bytes that arrived: read into inputRoom(), at most
  // inputRoomSize() bytes, then tell addInput how many came. Requires:
  // !hasInput() (every byte given before was taken by decompress).
  char* inputRoom() { return input_.data(); }
  std::size_t inputRoomSize() const { return input_.size(); }
  void addInput(std::size_t count);
  // True while decompress may still give bytes without new input.
  bool hasInput() const;

  // Decompresses into data, at most size bytes. Returns the count (0 when
  // all input is used up and more is needed), or -1 with errno EPROTO when
  // the input is no deflate stream or the peer ended it (a final block:
  // the connection cannot go on compressed).
  ssize_t decompress(char* data, std::size_t size);

 private:
  DeflateLink();

  std::unique_ptr<z_stream_s> deflater_;
  std::unique_ptr<z_stream_s> inflater_;
  bool isDeflaterReady_ = false;
  bool isInflaterReady_ = false;
  bool hasUnflushed_ = false;
  // The last decompress filled its output: more may come without input.
  bool isOutputPending_ = false;
  std::vector<char> input_;
};
