#pragma once
// Reading a stored message back for sending: the NNTP article transfer and
// the SMTP text transfer both take it from its file one piece at a time.

#include <cstddef>
#include <string>

class FileStream;

// Reads the next piece of a message into *piece: the bytes up to and with
// the next line feed, at most maxChars of them kept, NUL bytes dropped, and
// never more than limit bytes of source, so that a piece cannot reach into
// what follows the message (NUL bytes that the piece does not keep still
// count towards limit). A longer line arrives in several pieces. Returns
// the bytes consumed; 0 at the end of the data or when limit is 0.
long readMessagePiece(FileStream* source, long limit, std::size_t maxChars,
                      std::string* piece);
