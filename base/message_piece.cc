#include "base/message_piece.h"

// How it works: the stream's read-ahead is scanned with memchr for the
// line feed, and the run up to it is copied at once (without its NUL
// bytes), instead of one getChar and one push_back per byte.

#include <algorithm>
#include <cstring>

#include "base/file_stream.h"

namespace {

// Appends the bytes of run to *piece without its NUL bytes.
void appendWithoutNuls(std::string_view run, std::string* piece) {
  while (!run.empty()) {
    const void* nul = std::memchr(run.data(), '\0', run.size());
    const std::size_t kept =
        nul == nullptr ? run.size()
                       : static_cast<std::size_t>(
                             static_cast<const char*>(nul) - run.data());
    piece->append(run.data(), kept);
    run.remove_prefix(nul == nullptr ? kept : kept + 1);
  }
}

}  // namespace

long readMessagePiece(FileStream* source, long limit, std::size_t maxChars,
                      std::string* piece) {
  piece->clear();
  long consumed = 0;
  while (consumed < limit && piece->size() < maxChars) {
    const std::string_view ahead = source->readAhead();
    if (ahead.empty()) break;
    // Never more bytes than the limit allows, nor than could be kept (the
    // NUL bytes among them are not, so the loop may go on).
    const std::size_t room =
        std::min({ahead.size(), static_cast<std::size_t>(limit - consumed),
                  maxChars - piece->size()});
    const void* lf = std::memchr(ahead.data(), '\n', room);
    const std::size_t taken =
        lf == nullptr ? room
                      : static_cast<std::size_t>(static_cast<const char*>(lf) -
                                                 ahead.data()) +
                            1;
    appendWithoutNuls(ahead.substr(0, taken), piece);
    source->take(taken);
    consumed += static_cast<long>(taken);
    if (lf != nullptr) break;
  }
  return consumed;
}
