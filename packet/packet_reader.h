#pragma once
// Reading what a packet holds: lines of packet text files in pieces, the
// way a fixed line buffer reads them, and the length-framed messages of the
// binary formats (a 4-byte length, most significant byte first, then that
// many bytes of text).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file_stream.h"
#include "packet/frame_length.h"

// Reads one piece of a line from *file into *piece: the bytes up to and
// including the next LF, but at most maxBytes of them (the rest of a longer
// line stays for the next call). Every byte is kept, NUL and CR included.
// Returns false, with *piece empty, at the end of the data (or on a read
// error, with errno set) when nothing was read. Requires: maxBytes > 0.
[[nodiscard]] bool readLinePiece(FileStream* file, std::size_t maxBytes,
                                 std::string* piece);

// The length of the first piece of text as readLinePiece would read it:
// through the first LF, at most maxBytes (and at most text's size).
std::size_t linePieceLength(std::string_view text, std::size_t maxBytes);

// Reads a packet's message file from start to end through a buffer of its
// own (FileStream's read-ahead is never used), in line pieces or in runs of
// bytes. The stream must be open for reading in binary mode at position 0
// and is read only through this object. Does not own the stream.
class PacketInput {
 public:
  explicit PacketInput(FileStream* file);
  PacketInput(const PacketInput&) = delete;
  PacketInput& operator=(const PacketInput&) = delete;

  // As readLinePiece.
  [[nodiscard]] bool readPiece(std::size_t maxBytes, std::string* piece);

  // Reads count bytes into *out, replacing its contents. Returns the bytes
  // read: count, fewer at the end of the data, or -1 on a read error
  // (errno set; *out then holds what was read).
  long readBytes(std::size_t count, std::string* out);

  // The bytes of the file not read yet (by its size when it was opened).
  long remaining() const { return file_->size() - consumed_; }
  // The bytes read so far.
  long consumed() const { return consumed_; }

 private:
  bool refill();

  static constexpr std::size_t kBufferBytes = 64 * 1024;

  FileStream* file_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  long consumed_ = 0;
};

// The outcome of reading one framed message.
enum class [[nodiscard]] FrameStatus{
    Message,      // a whole message was read
    End,          // the file ended after the last message
    ShortLength,  // the file ends inside a length field (1 to 3 bytes left)
    ShortText,    // the file ends before the text that its length announces
    ReadError,    // the system failed to read; errno is set
};

// Reads the messages of a length-framed file one by one, from the input's
// current position, which must be the start of a frame. Does not own the
// input.
class FrameReader {
 public:
  explicit FrameReader(PacketInput* input) : input_(input) {}

  // Reads the next message's text into *text. On any status but Message
  // *text is empty; the reader then stays at that status.
  FrameStatus next(std::string* text);

  // The number of messages read whole so far.
  int count() const { return count_; }

  // What went wrong, for a message: "0000001.MSG ends inside message 3
  // (120 of 500 bytes)" or "0000001.MSG ends inside the length of message
  // 3" or, for a ReadError, the name and the system's error text.
  // fileName is the name to show. Empty for Message and End.
  std::string describe(FrameStatus status, const std::string& fileName) const;

 private:
  PacketInput* input_;
  int count_ = 0;
  std::uint32_t length_ = 0;  // the announced length of a short message
  long present_ = 0;          // the bytes of it that the file holds
  int errorNumber_ = 0;       // errno of a ReadError
  std::string lengthBytes_;
  FrameStatus last_ = FrameStatus::Message;
};
