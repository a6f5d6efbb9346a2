#pragma once
// The reply packet that an offline reader leaves in the packet directory:
// the REPLIES file (one line per reply: base name, kind, type) and the
// reply message files it names, in batch form ("#! rnews N" before each
// message) or binary form (a 4-byte big-endian length before each), and the
// header lookup that the send side uses on the messages.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "packet/header_line.h"   // isHeaderLine
#include "packet/packet_lines.h"  // parseRepliesLine

class FileStream;

// The extension of a reply message file ("NAME.msg" meets it too).
inline constexpr const char* kReplyFileExtension = ".MSG";

// A REPLIES line and a header line keep at most this many characters; the
// rest of a longer line is read and dropped.
inline constexpr std::size_t kMaxRepliesLineChars = 5118;
inline constexpr std::size_t kMaxHeaderLineChars = 5118;

// The batch header line in front of each message of a type-u file: nine
// characters with the final blank, then the message's length in bytes.
inline constexpr std::string_view kRnewsHeader = "#! rnews ";
inline constexpr std::string_view kRmailHeader = "#! rmail ";

// Looks up header name in the message that starts at file's position:
// reads lines (CR dropped, at most kMaxHeaderLineChars kept) up to the first
// empty line, the end of the file or, with limit >= 0, the first line that
// starts limit bytes or more after the position. Returns the text after the
// colon and its one blank or tab of the first such header line
// (continuation lines are not joined), or nullopt. The position is restored
// in every case.
std::optional<std::string> findHeader(FileStream* file, std::string_view name,
                                      long limit = -1);

// The message length of a batch header line (without its LF): nullopt when
// the line does not begin with "#! rnews " (or, with acceptRmail, "#! rmail
// "), or what follows is not a decimal number (blanks may follow it).
std::optional<long> parseBatchHeader(std::string_view line, bool acceptRmail);

// Reads the 4-byte big-endian length in front of a binary-form message.
// False when fewer than 4 bytes remain (the end of the file).
[[nodiscard]] bool readFrameLength(FileStream* file, long* length);

// The name of the reply message file of baseName: baseName + ".MSG", or
// the directory entry that equals it ignoring letter case.
std::string replyFileName(const std::string& baseName);
