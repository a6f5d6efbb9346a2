/*
 * Checks both bounds before each read, so no byte is lost: with maxChars 4, "abcdef\n" gives
 * "abcd", then "ef\n".
 */
#include "base/message_piece.h"

#include "base/file_stream.h"

long readMessagePiece(FileStream* source, long limit, std::size_t maxChars,
                      std::string* piece) {
  piece->clear();
  long consumed = 0;
  while (consumed < limit && piece->size() < maxChars) {
    const int c = source->getChar();
    if (c < 0) break;
    ++consumed;
    if (c == 0) continue;
    piece->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return consumed;
}
