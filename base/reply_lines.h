#pragma once
// What POP3, NNTP and SMTP share above the line channel: three-digit reply
// codes, and blocks of lines ended by a lone "." (a data line that begins
// with "." has it doubled on the wire).

#include <cstddef>
#include <string>
#include <string_view>

class FileStream;
class LineSocket;

// The reply code of a three-digit status line ("211 5 1 5 group"): the
// number of its three leading digits, or -1 if the line does not begin with
// three digits.
int replyCode(std::string_view line);

enum class BlockLine { Data, End, Broken, Unstored };

// Reads one line of a dot-ended block into *line, the doubled leading dot
// removed, cut to maxChars characters without CR and NUL (the rest of a
// longer line is dropped). Returns Data for a data line, End for the lone
// "." (with *line empty), Broken when the connection ended first: also when
// the last bytes before the end, without their line end, were a ".".
BlockLine readBlockLine(LineSocket* socket, std::string* line,
                        std::size_t maxChars);

// Reads one line of a dot-ended block whole, whatever its length, and
// appends it byte for byte (NUL and lone CR included, the doubled leading
// dot removed) with its "\n" to *sink. If view is not null it gets the
// line as a status log or score rule sees it: its first viewChars
// characters without CR and NUL. Returns Data; End for the lone "." line
// (nothing written, *view empty); Broken when the connection ended before
// the line's line end (a "." without one is no end); Unstored when a write
// to *sink failed (errno set; the rest of the line is unread, so the
// connection is out of step). The caller learns the stored line's length
// from sink->tell().
BlockLine copyBlockLine(LineSocket* socket, FileStream* sink, std::string* view,
                        std::size_t viewChars);

// Sends the lines of a dot-ended block, doubling each line's leading ".",
// collecting them into few large sends. Not thread-safe; one block at a time.
class BlockWriter {
 public:
  explicit BlockWriter(LineSocket* socket) : socket_(socket) {}

  // Queues one line; its "\n" is added. Returns false if a send of this
  // block failed, now or earlier (nothing more is then queued or sent).
  [[nodiscard]] bool line(std::string_view text);
  // Queues raw text as it is (no dot doubling, no line end added).
  [[nodiscard]] bool raw(std::string_view text);
  // Sends what is queued and the final ".\n". Returns false on failure.
  [[nodiscard]] bool finish();
  // Sends what is queued without ending the block.
  [[nodiscard]] bool flush();

 private:
  static constexpr std::size_t kFlushBytes = 64 * 1024;
  LineSocket* socket_;
  std::string pending_;
  bool hasFailed_ = false;
};
