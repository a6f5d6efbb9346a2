#pragma once
// The one sender of a stored message's text, for the SMTP DATA phase and
// for NNTP POST and IHAVE: the bytes of the message are read from its file
// piece by piece (base/message_piece.h), CR LF becomes LF (the line
// channel sends CR LF), one added header line goes in before the empty
// line that ends the header, a line's leading "." is doubled (a lone "."
// goes out as "..", RFC 5321 section 4.5.2, RFC 3977 section 3.1.1), and
// the final "." follows on a line of its own.

#include <cstddef>
#include <string_view>

class FileStream;
class LineSocket;

// One piece of a message read for sending keeps at most this many
// characters: a longer line goes out in several pieces, and only the first
// of them stands at a line start.
inline constexpr std::size_t kMessagePieceChars = 5118;

// clang-format off
enum class [[nodiscard]] BodySent {
  Sent = 0,          // the text and the final "." went out
  SendFailed = 1,    // a send failed: the connection is broken
  SourceFailed = 2,  // the file failed inside the message: no "." was sent,
                     // so the server can never take the text as whole
};
// clang-format on

// Which header lines go out.
enum class HeaderFilter {
  KeepAll,  // every line as stored (news, where nothing is blind)
  DropBcc,  // not the Bcc lines with their continuation lines (SMTP: the
            // blind copies are in the envelope; no recipient may see them)
};

// Sends the length bytes of source from its position as the text of a
// message, then ".". addedHeader (without line end) goes out before the
// first empty line while the header lasts; a message without an empty line
// gets none, and an empty addedHeader adds nothing. filter says which
// header lines are left out. NUL bytes are dropped;
// a last line without line end gets one. The text leaves in few large
// sends. source stands at start + length on return, whatever happened.
BodySent sendMessageBody(LineSocket* socket, FileStream* source, long length,
                         std::string_view addedHeader, HeaderFilter filter);
