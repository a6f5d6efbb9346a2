// Raw DEFLATE in both directions with zlib (RFC 1951; RFC 8054 section
// 2.2.2 for its use in NNTP). Each direction is one stream for the life of
// the connection, so what was sent earlier helps to compress what follows
// (article headers repeat much). A sync flush ends each batch of sent
// bytes at a byte boundary with an empty stored block, so that the peer
// can decompress all of it at once; the line channel asks for it before
// it waits for an answer.

#include "base/deflate_link.h"

#include <errno.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace {

// Raw deflate: no zlib header or checksum (RFC 8054 section 2.2.2).
constexpr int kRawWindowBits = -15;
// zlib's default memory level (8): the deflater's state is about 256 KiB.
constexpr int kMemoryLevel = 8;
// Compressed bytes read from the connection at a time; as large as the
// line channel's receive buffer.
constexpr std::size_t kInputBytes = 64 * 1024;
// The compressor writes its output in steps of this size.
constexpr std::size_t kOutputStep = 16 * 1024;

}  // namespace

DeflateLink::DeflateLink()
    : deflater_(std::make_unique<z_stream_s>()),
      inflater_(std::make_unique<z_stream_s>()),
      input_(kInputBytes) {}

DeflateLink::~DeflateLink() {
  if (isDeflaterReady_) (void)deflateEnd(deflater_.get());
  if (isInflaterReady_) (void)inflateEnd(inflater_.get());
}

std::unique_ptr<DeflateLink> DeflateLink::start() {
  std::unique_ptr<DeflateLink> link(new DeflateLink());
  link->isDeflaterReady_ =
      deflateInit2(link->deflater_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                   kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  link->isInflaterReady_ =
      inflateInit2(link->inflater_.get(), kRawWindowBits) == Z_OK;
  if (!link->isDeflaterReady_ || !link->isInflaterReady_) return nullptr;
  return link;
}

bool DeflateLink::compress(const char* data, std::size_t size, bool flush,
                           std::string* out) {
  z_stream_s* z = deflater_.get();
  if (size > 0) hasUnflushed_ = true;
  if (!flush && size == 0) return true;
  // zlib counts in unsigned int; a larger send goes in several steps.
  std::size_t left = size;
  for (;;) {
    const std::size_t step = std::min<std::size_t>(left, UINT_MAX);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z->avail_in = static_cast<uInt>(step);
    const bool isLast = step == left;
    const int mode = isLast && flush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      const std::size_t at = out->size();
      out->resize(at + kOutputStep);
      z->next_out = reinterpret_cast<Bytef*>(out->data() + at);
      z->avail_out = static_cast<uInt>(kOutputStep);
      const int status = deflate(z, mode);
      out->resize(at + kOutputStep - z->avail_out);
      // Z_BUF_ERROR only says that no progress was possible: done.
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
    } while (z->avail_out == 0);
    data += step;
    left -= step;
    if (isLast) break;
  }
  if (flush) hasUnflushed_ = false;
  return true;
}

void DeflateLink::addInput(std::size_t count) {
  inflater_->next_in = reinterpret_cast<Bytef*>(input_.data());
  inflater_->avail_in = static_cast<uInt>(count);
}

bool DeflateLink::hasInput() const {
  return inflater_->avail_in > 0 || isOutputPending_;
}

ssize_t DeflateLink::decompress(char* data, std::size_t size) {
  z_stream_s* z = inflater_.get();
  const std::size_t room = std::min<std::size_t>(size, UINT_MAX);
  z->next_out = reinterpret_cast<Bytef*>(data);
  z->avail_out = static_cast<uInt>(room);
  const int status = inflate(z, Z_SYNC_FLUSH);
  const std::size_t produced = room - z->avail_out;
  isOutputPending_ = z->avail_out == 0 && room > 0;
  // Z_STREAM_END: the peer ended its stream, which RFC 8054 does not
  // allow while the connection lasts; what came before it still counts.
  if (status == Z_OK || status == Z_BUF_ERROR ||
      (status == Z_STREAM_END && produced > 0)) {
    if (status == Z_STREAM_END) z->avail_in = 0;
    return static_cast<ssize_t>(produced);
  }
  errno = EPROTO;
  return -1;
}
