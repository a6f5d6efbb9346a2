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

#include "base/header_line.h"     // isHeaderLine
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

// Reads one header line of the message into *line: the bytes up to the
// next LF (which is read but not stored), never more than *left bytes, CR
// and NUL dropped, at most kMaxHeaderLineChars kept (the rest of a longer
// line is read and dropped). *left goes down by the bytes read, so a last
// line without its LF stops at the message's end and never reads into the
// next one. Returns false, with *line empty, when nothing was left to read.
[[nodiscard]] bool readHeaderLine(FileStream* file, long* left,
                                  std::string* line);

// Looks up header name in the message that starts at file's position:
// reads header lines (readHeaderLine) up to the first empty line or the
// end of the message, which is limit bytes long (limit < 0: the end of the
// file). Returns the text after the colon and its one blank or tab of the
// first such header line (continuation lines are not joined), or nullopt.
// The position is restored in every case.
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
