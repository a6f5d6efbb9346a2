#include "base/message_body.h"

// How it works: each piece is at most one line; only a piece that begins a
// line can be the empty line ending the header, start a header line to
// leave out, or need its dot doubled. A header line left out takes the
// pieces of its rest and its continuation lines with it.
// The pieces are queued in one BlockWriter, so that Nagle's algorithm
// never holds a line back while the server waits for the rest, and the
// final "." leaves with the last bytes of the text.

#include <string>

#include "base/ascii.h"
#include "base/file_stream.h"
#include "base/header_line.h"
#include "base/message_piece.h"
#include "base/reply_lines.h"

namespace {

// Queues one piece; isAtLineStart says whether it begins a line.
bool queuePiece(BlockWriter* writer, const std::string& piece,
                bool isAtLineStart) {
  if (!isAtLineStart || piece[0] != '.') return writer->raw(piece);
  return writer->raw(".") && writer->raw(piece);
}

bool isContinuation(std::string_view piece) {
  return piece[0] == ' ' || piece[0] == '\t';
}

}  // namespace

BodySent sendMessageBody(LineSocket* socket, FileStream* source, long length,
                         std::string_view addedHeader, HeaderFilter filter) {
  const long start = source->tell();
  BlockWriter writer(socket);
  long remaining = length;
  bool isAtLineStart = true;
  bool isInHeader = true;
  bool isDropping = false;        // inside a header line that is left out
  bool isWireAtLineStart = true;  // what went out ends with a line end
  bool isSent = true;
  std::string piece;
  while (remaining > 0 && isSent) {
    const long consumed =
        readMessagePiece(source, remaining, kMessagePieceChars, &piece);
    if (consumed == 0) break;
    remaining -= consumed;
    if (piece.empty()) continue;  // NUL bytes only
    if (piece.ends_with("\r\n")) piece.erase(piece.size() - 2, 1);
    if (isInHeader && isAtLineStart && piece == "\n") {
      isInHeader = false;
      isDropping = false;
      if (!addedHeader.empty())
        isSent = writer.raw(addedHeader) && writer.raw("\n");
    } else if (isInHeader && isAtLineStart && !isContinuation(piece)) {
      isDropping =
          filter == HeaderFilter::DropBcc && isHeaderField(piece, "Bcc");
    }
    if (!isDropping) {
      isSent = isSent && queuePiece(&writer, piece, isAtLineStart);
      isWireAtLineStart = piece.back() == '\n';
    }
    isAtLineStart = piece.back() == '\n';
  }
  (void)source->seek(start + length, 0);
  if (!isSent) return BodySent::SendFailed;
  // The file failed inside the message (its length was checked before):
  // a text cut short must not go out as whole, so no "." ends it.
  if (remaining > 0) return BodySent::SourceFailed;
  // A last line without its line end (offline readers leave that) would
  // swallow the final ".".
  if (!isWireAtLineStart && !writer.raw("\n")) return BodySent::SendFailed;
  return writer.finish() ? BodySent::Sent : BodySent::SendFailed;
}
