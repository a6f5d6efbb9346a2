#pragma once
// Buffered streams over a file (FileStream) or a growing memory block
// (MemoryStream), with line reading and scanning. A stream has no lock of
// its own: one thread uses it at a time, under its owner's lock where
// several threads share it.
//
// Text mode: every LF written goes to the file as CR LF; reading turns CR LF
// into LF (also when the pair is split between two reads) and a Ctrl-Z that
// is the file's last byte ends the data. Binary mode passes bytes unchanged.
// position counts the bytes as the caller sees them.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_names.h"
#include "base/format.h"
#include "base/scan.h"

class FileStream {
 public:
  enum Mode : int { kClosed = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };

  FileStream();
  // Closes without removing.
  virtual ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Opens name for reading (kRead), appending (kWrite) or both (kReadWrite);
  // any other mode fails with errno EPERM. create creates the file, or
  // empties an existing one; a new file gets mode 0600. An open stream is
  // closed first. With name nullptr no file is opened (the stream lives in
  // memory; see MemoryStream). After opening, size is the file's length;
  // kRead and kReadWrite start at position 0, kWrite at the end. Returns
  // false with errno set if the file cannot be opened.
  [[nodiscard]] bool open(const char* name, int mode, bool binary, bool create);
  // As open, for a file of the packet directory: never through a symbolic
  // link, only a regular file, a new one created exclusively (see
  // openPacketFile in base/file_names.h for how and for the errno values).
  [[nodiscard]] bool openPacketFile(const std::string& name, int mode,
                                    bool binary, PacketOpen how);

  // Closes the file; then removes it if removeAlways, or if removeIfEmpty
  // and the file's offset at closing was 0. Closing a closed stream does
  // nothing.
  virtual void close(bool removeIfEmpty = false, bool removeAlways = false);

  // Shortens the file to length (a larger length changes nothing), then
  // seeks to the end. Returns false with errno set on failure.
  virtual bool truncate(long length);

  // Moves to offset from the start (whence 0), the current position (1) or
  // the end (2). A binary read stream keeps its read-ahead when the target
  // lies within it; otherwise the read-ahead is discarded. Returns the new
  // position, or -1 with the position unchanged.
  long seek(long offset, int whence);
  long tell() const { return position_; }
  long size() const { return size_; }
  bool isOpen() const { return mode_ != kClosed; }
  bool isBinary() const { return isBinary_; }
  // The errno of the first read that failed since the stream was opened
  // (getChar and readLine then report the end of the data), or 0.
  int readError() const { return readError_; }
  const std::string& name() const { return name_; }

  // Writes count bytes at the current position (one write to the system).
  // Returns count, or the system's result (0 or -1) on failure; nothing is
  // done for count 0.
  ssize_t write(const void* data, std::size_t count);
  // Returns 1, or -1 on failure.
  int putChar(int c);
  // Returns the text's length, or -1 if not all of it was written.
  int puts(std::string_view text);
  // Formats (cut to kMaxFormattedChars) and writes; returns as write.
  int printf(const char* format, ...) PRINTF_FORMAT(2, 3);

  // Forces the file's written bytes to disk (fsync). True for a stream in
  // memory; false with errno set on failure.
  [[nodiscard]] bool sync();

  // Discards the read-ahead and reads up to count bytes. Returns the count
  // read, 0 at the end, -1 on error.
  ssize_t read(void* buffer, std::size_t count);

  // Returns the next byte (0..255), or -1 at the end of the data.
  int getChar() {
    if (bufferPos_ >= bufferFill_ && !refill(1)) return -1;
    ++position_;
    return static_cast<unsigned char>(buffer_[bufferPos_++]);
  }

  // The bytes read ahead and not yet taken, read ahead first when none are
  // left; empty at the end of the data. take(count) consumes count of them
  // as count getChar calls would. For readers that scan with memchr.
  // Requires for take: count <= readAhead().size().
  std::string_view readAhead() {
    if (bufferPos_ >= bufferFill_ && !refill(1)) return {};
    return {buffer_.data() + bufferPos_, bufferFill_ - bufferPos_};
  }
  void take(std::size_t count) {
    bufferPos_ += count;
    position_ += static_cast<long>(count);
  }

  // Reads one line into *line, keeping at most maxChars bytes. NUL bytes are
  // dropped. textMode drops every CR and ends the line at LF, which is not
  // stored; a longer line's rest up to its LF is read and thrown away.
  // Binary mode stores every byte, an LF included, and ends after it; the
  // rest of a longer line stays for the next call. Returns false, with *line
  // empty, at the end of the data when nothing was stored. maxChars 0 gives
  // false and reads nothing.
  [[nodiscard]] bool readLine(std::string* line, std::size_t maxChars,
                              bool textMode);

  // Scans the bytes ahead (a window of at least kScanWindow bytes, fewer
  // only near the end) by format, with at most one storing conversion.
  // Consumes what matched only if the whole format matched: returns the
  // assignments made, 0 (and consumes nothing) if the format did not match
  // to its end, -1 at the end of the data.
  template <typename... Targets>
  int scan(std::string_view format, Targets*... targets) {
    const std::array<ScanTarget, sizeof...(Targets)> list{
        ScanTarget(targets)...};
    return scanTargetList(format, list);
  }

  // The scan window: a scan sees at least this many bytes ahead.
  static constexpr std::size_t kScanWindow = 4096;

 protected:
  // The system operations; a MemoryStream serves them from its block.
  virtual ssize_t rawRead(void* buffer, std::size_t count);
  virtual ssize_t rawWrite(const void* data, std::size_t count);
  virtual long rawSeek(long offset, int whence);

  // Drops the buffered bytes not yet consumed and moves the file back to
  // the position of the next unconsumed byte.
  void discardReadAhead();

  // The descriptor of a stream that lives in memory, which is no real one.
  static constexpr int kNoFile = 11111;

  void setName(std::string name) { name_ = std::move(name); }
  // The open(2) access flags of mode.
  static int accessFlags(int mode);
  // Takes fd (or kNoFile) as the open stream and learns its size.
  void adopt(int fd, const std::string& name, int mode, bool binary);

  int descriptor_ = -1;
  int mode_ = kClosed;
  bool isBinary_ = true;
  long position_ = 0;
  long size_ = 0;

 private:
  // Makes sure at least want unread bytes are buffered, if the data has
  // them. Returns true if any unread byte is buffered.
  bool refill(std::size_t want);
  int scanTargetList(std::string_view format,
                     std::span<const ScanTarget> targets);
  // Reads raw bytes and applies text mode; returns as rawRead. With
  // bufferIndex (the index in buffer_ that buffer stands for), the LFs that
  // stood as CR LF are noted in crlfAt_.
  ssize_t readTranslated(char* buffer, std::size_t count,
                         std::size_t* bufferIndex);
  // Writes with text mode applied. *reached gets the count of the caller's
  // bytes that reached the file, also when the write fails partway.
  ssize_t writeTranslated(const char* data, std::size_t count,
                          std::size_t* reached);

  static constexpr std::size_t kBufferBytes = 64 * 1024;

  std::string name_;
  std::vector<char> buffer_;
  std::size_t bufferFill_ = 0;
  std::size_t bufferPos_ = 0;
  bool atEnd_ = false;
  int readError_ = 0;
  char held_ = 0;  // text mode: a final CR or Ctrl-Z held back from a read
  // Text mode: the indices in buffer_, ascending, of the LFs that stood as
  // CR LF in the file, so that unread bytes can be given back exactly.
  std::vector<std::size_t> crlfAt_;
};

// Reads all of the packet file at path (opened as FileStream::openPacketFile
// opens it, binary, PacketOpen::Existing) into *contents. Returns false
// with errno set when it cannot be opened (ENOENT: there is none) or read;
// *contents then holds what was read before.
[[nodiscard]] bool readWholePacketFile(const std::string& path,
                                       std::string* contents);

// A message kept in memory beyond this many bytes continues in an unlinked
// temporary file, so that one endless message cannot take all memory.
inline constexpr std::size_t kMemorySpillBytes = 64 * 1024 * 1024;

// A FileStream whose bytes live in memory: the buffer of a message being
// received. Beyond its spill size the bytes move into an unlinked temporary
// file (in $TMPDIR, else /tmp), which disappears with the stream; cutting
// the stream to 0 returns it to memory. One thread uses it at a time.
class MemoryStream : public FileStream {
 public:
  MemoryStream() = default;
  ~MemoryStream() override;

  // Opens an empty binary stream in memory with a block of increment bytes;
  // beyond spillBytes it continues in a temporary file. Returns true.
  bool openTemp(std::size_t increment = 4096,
                std::size_t spillBytes = kMemorySpillBytes);

  // Size becomes min(size, length) and the position at most size; no seek.
  // Length 0 also gives up the temporary file.
  bool truncate(long length) override;
  bool cut(long length) { return truncate(length); }
  // Frees the block (capacity 0) and the temporary file; the stream is then
  // empty.
  void release();

  // The valid bytes, 0 .. size-1. Valid until the next write or release.
  // Requires: !isSpilled().
  std::string_view contents() const {
    return std::string_view(block_.data(), static_cast<std::size_t>(size_));
  }
  std::size_t capacity() const { return block_.size(); }
  // True while the bytes live in the temporary file.
  bool isSpilled() const { return spillFd_ >= 0; }

 protected:
  ssize_t rawRead(void* buffer, std::size_t count) override;
  // Grows the block to ((position + count) / increment + 1) * increment
  // when position + count reaches the capacity; beyond the spill size,
  // writes to the temporary file instead (-1 with errno set when it cannot
  // be created or written).
  ssize_t rawWrite(const void* data, std::size_t count) override;
  // Clamps the result to 0 .. size.
  long rawSeek(long offset, int whence) override;

 private:
  // Moves the block into a new temporary file. False with errno set.
  bool spill();
  void dropSpillFile();

  std::size_t increment_ = 4096;
  std::size_t spillBytes_ = kMemorySpillBytes;
  std::vector<char> block_;
  long rawPosition_ = 0;
  int spillFd_ = -1;
};
