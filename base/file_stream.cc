// Streams read through a read-ahead buffer of translated bytes (text mode
// already applied) and write straight through to the system: every write,
// putChar, puts and printf is one system write (for a MemoryStream one
// copy). Text mode is applied at the raw boundary: CR LF becomes LF when
// reading, LF becomes CR LF when writing.

#include "base/file_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file_names.h"
#include "base/line_ends.h"

namespace {

constexpr char kCtrlZ = 0x1a;

// Saves errno across cleanup work that may overwrite it.
class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }

 private:
  int saved_;
};

}  // namespace

FileStream::FileStream() = default;

FileStream::~FileStream() { close(false, false); }

bool FileStream::open(const char* name, int mode, bool binary, bool create) {
  if (mode != kRead && mode != kWrite && mode != kReadWrite) {
    errno = EPERM;
    return false;
  }
  close(false, false);
  if (name == nullptr) {
    adopt(kNoFile, "", mode, binary);
    return true;
  }
  int flags = O_CLOEXEC | accessFlags(mode);
  if (create) flags |= O_CREAT | O_TRUNC;
  int fd = ::open(name, flags, 0600);
  if (fd < 0) return false;
  adopt(fd, name, mode, binary);
  return true;
}

bool FileStream::openPacketFile(const std::string& name, int mode, bool binary,
                                PacketOpen how) {
  if (mode != kRead && mode != kWrite && mode != kReadWrite) {
    errno = EPERM;
    return false;
  }
  close(false, false);
  const int fd = ::openPacketFile(name, accessFlags(mode), how);
  if (fd < 0) return false;
  adopt(fd, name, mode, binary);
  return true;
}

int FileStream::accessFlags(int mode) {
  return mode == kRead ? O_RDONLY : mode == kWrite ? O_WRONLY : O_RDWR;
}

void FileStream::adopt(int fd, const std::string& name, int mode, bool binary) {
  descriptor_ = fd;
  name_ = name;
  mode_ = mode;
  isBinary_ = binary;
  bufferFill_ = bufferPos_ = 0;
  crlfAt_.clear();
  atEnd_ = false;
  readError_ = 0;
  held_ = 0;
  long end = rawSeek(0, SEEK_END);
  size_ = end < 0 ? 0 : end;
  position_ = size_;
  if (mode != kWrite) {
    buffer_.resize(kBufferBytes);
    rawSeek(0, SEEK_SET);
    position_ = 0;
  }
}

void FileStream::close(bool removeIfEmpty, bool removeAlways) {
  if (mode_ == kClosed) return;
  ErrnoSaver saver;
  if (descriptor_ != kNoFile && descriptor_ >= 0) {
    off_t offset = ::lseek(descriptor_, 0, SEEK_CUR);
    ::close(descriptor_);
    if (removeAlways || (removeIfEmpty && offset == 0)) ::unlink(name_.c_str());
  }
  descriptor_ = -1;
  mode_ = kClosed;
  name_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
  bufferFill_ = bufferPos_ = 0;
  crlfAt_.clear();
  atEnd_ = false;
  held_ = 0;
}

bool FileStream::truncate(long length) {
  if (mode_ == kClosed) {
    errno = EBADF;
    return false;
  }
  discardReadAhead();
  if (length < size_) {
    if (::ftruncate(descriptor_, length) != 0) return false;
    size_ = length;
  }
  return seek(0, SEEK_END) >= 0;
}

long FileStream::seek(long offset, int whence) {
  if (mode_ == kClosed) return -1;
  // A read stream that seeks within its buffer moves there and keeps what
  // it read ahead: the reply files are stepped back over for every header
  // lookup, and a fresh 64 KiB read each time would cost more than the
  // message. Only in binary mode, where a buffer index is a file offset.
  if (mode_ == kRead && isBinary_ && held_ == 0 && crlfAt_.empty() &&
      (whence == SEEK_SET || whence == SEEK_CUR)) {
    const long target = whence == SEEK_SET ? offset : position_ + offset;
    const long bufferStart = position_ - static_cast<long>(bufferPos_);
    if (target >= bufferStart &&
        target <= bufferStart + static_cast<long>(bufferFill_)) {
      bufferPos_ = static_cast<std::size_t>(target - bufferStart);
      position_ = target;
      atEnd_ = false;  // the file may have grown; the next refill sees it
      return target;
    }
  }
  discardReadAhead();
  long result = rawSeek(offset, whence);
  if (result < 0) return -1;
  position_ = result;
  atEnd_ = false;
  held_ = 0;
  return result;
}

void FileStream::discardReadAhead() {
  if (bufferPos_ >= bufferFill_ && held_ == 0) {
    bufferFill_ = bufferPos_ = 0;
    crlfAt_.clear();
    return;
  }
  // The unread bytes (and a held-back byte) were read from the system but
  // not consumed: move the file back over them. In text mode an unread LF
  // stood as CR LF in the file only where crlfAt_ says so; a bare LF was
  // one byte there too.
  long rawUnread =
      static_cast<long>(bufferFill_ - bufferPos_) + (held_ ? 1 : 0);
  rawUnread += crlfAt_.end() -
               std::lower_bound(crlfAt_.begin(), crlfAt_.end(), bufferPos_);
  rawSeek(-rawUnread, SEEK_CUR);
  bufferFill_ = bufferPos_ = 0;
  crlfAt_.clear();
  atEnd_ = false;
  held_ = 0;
}

ssize_t FileStream::write(const void* data, std::size_t count) {
  if (count < 1) return 0;
  if (mode_ != kWrite && mode_ != kReadWrite) {
    errno = EBADF;
    return -1;
  }
  discardReadAhead();
  std::size_t reached = 0;
  ssize_t written =
      writeTranslated(static_cast<const char*>(data), count, &reached);
  // Bytes that reached the file count even when the write failed later, so
  // that a caller cutting the failed piece away (truncate) sees them.
  position_ += static_cast<long>(reached);
  size_ = std::max(size_, position_);
  return written;
}

ssize_t FileStream::writeTranslated(const char* data, std::size_t count,
                                    std::size_t* reached) {
  if (isBinary_ || std::memchr(data, '\n', count) == nullptr) {
    ssize_t written = rawWrite(data, count);
    *reached = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (written > 0 && static_cast<std::size_t>(written) != count) return -1;
    return written;
  }
  std::string text;
  text.reserve(count + count / 16 + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (data[i] == '\n') text.push_back('\r');
    text.push_back(data[i]);
  }
  ssize_t written = rawWrite(text.data(), text.size());
  if (written > 0 && static_cast<std::size_t>(written) == text.size()) {
    *reached = count;
    return static_cast<ssize_t>(count);
  }
  // A short write: the caller's bytes whose whole translation got out.
  std::size_t raw = written > 0 ? static_cast<std::size_t>(written) : 0;
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t need = data[i] == '\n' ? 2 : 1;
    if (raw < need) break;
    raw -= need;
    ++done;
  }
  *reached = done;
  return written <= 0 ? written : -1;
}

bool FileStream::sync() {
  if (mode_ == kClosed) {
    errno = EBADF;
    return false;
  }
  if (descriptor_ == kNoFile) return true;
  return ::fsync(descriptor_) == 0;
}

int FileStream::putChar(int c) {
  char byte = static_cast<char>(c);
  return write(&byte, 1) == 1 ? 1 : -1;
}

int FileStream::puts(std::string_view text) {
  if (text.empty()) return 0;
  ssize_t written = write(text.data(), text.size());
  return written == static_cast<ssize_t>(text.size())
             ? static_cast<int>(written)
             : -1;
}

int FileStream::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatLimitedV(format, args);
  va_end(args);
  return static_cast<int>(write(text.data(), text.size()));
}

ssize_t FileStream::read(void* buffer, std::size_t count) {
  if (mode_ != kRead && mode_ != kReadWrite) {
    errno = EBADF;
    return -1;
  }
  discardReadAhead();
  if (count == 0) return 0;
  ssize_t got = readTranslated(static_cast<char*>(buffer), count, nullptr);
  if (got < 0 && readError_ == 0) readError_ = errno != 0 ? errno : EIO;
  if (got > 0) position_ += got;
  return got;
}

ssize_t FileStream::readTranslated(char* out, std::size_t count,
                                   std::size_t* bufferIndex) {
  if (isBinary_) return rawRead(out, count);
  // Notes where an LF came from a CR LF pair, for discardReadAhead.
  auto noteCrlf = [&](std::size_t at) {
    if (bufferIndex != nullptr) crlfAt_.push_back(*bufferIndex + at);
  };
  std::vector<std::size_t>* pairLfs =
      bufferIndex != nullptr ? &crlfAt_ : nullptr;
  const std::size_t pairBase = bufferIndex != nullptr ? *bufferIndex : 0;
  if (count < 2) {
    // Room for one byte only: look one raw byte ahead and step back.
    ssize_t got = rawRead(out, 1);
    if (got <= 0 || (out[0] != '\r' && out[0] != kCtrlZ)) return got;
    char next;
    ssize_t ahead = rawRead(&next, 1);
    if (ahead <= 0) return out[0] == kCtrlZ ? 0 : 1;
    if (out[0] == '\r' && next == '\n') {
      out[0] = '\n';
      noteCrlf(0);
      return 1;
    }
    rawSeek(-1, SEEK_CUR);
    return 1;
  }
  for (;;) {
    std::size_t have = 0;
    if (held_ != 0) {
      out[0] = held_;
      held_ = 0;
      have = 1;
    }
    ssize_t got = rawRead(out + have, count - have);
    if (got <= 0) {
      // The end of the file: a final Ctrl-Z ends the data.
      if (have == 1 && out[0] == kCtrlZ) return got < 0 ? got : 0;
      return have > 0 ? static_cast<ssize_t>(have) : got;
    }
    std::size_t total = have + static_cast<std::size_t>(got);
    std::size_t w = translateCrLf(out, total, pairLfs, pairBase);
    // A CR may pair with an LF of the next read; a Ctrl-Z may be the last
    // byte of the file. Hold either back until the next read tells.
    if (w > 0 && (out[w - 1] == '\r' || out[w - 1] == kCtrlZ)) held_ = out[--w];
    if (w > 0) return static_cast<ssize_t>(w);
  }
}

bool FileStream::refill(std::size_t want) {
  std::size_t unread = bufferFill_ - bufferPos_;
  if (unread >= want || atEnd_ || (mode_ != kRead && mode_ != kReadWrite))
    return unread > 0;
  if (bufferPos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + bufferPos_, unread);
    auto kept = std::lower_bound(crlfAt_.begin(), crlfAt_.end(), bufferPos_);
    crlfAt_.erase(crlfAt_.begin(), kept);
    for (std::size_t& at : crlfAt_) at -= bufferPos_;
    bufferPos_ = 0;
    bufferFill_ = unread;
  }
  while (bufferFill_ < want && bufferFill_ < buffer_.size()) {
    std::size_t at = bufferFill_;
    ssize_t got = readTranslated(buffer_.data() + at, buffer_.size() - at, &at);
    if (got <= 0) {
      // A failed read looks like the end to getChar and readLine; callers
      // that must tell them apart ask readError().
      if (got < 0 && readError_ == 0) readError_ = errno != 0 ? errno : EIO;
      atEnd_ = true;
      break;
    }
    bufferFill_ += static_cast<std::size_t>(got);
  }
  return bufferFill_ > bufferPos_;
}

bool FileStream::readLine(std::string* line, std::size_t maxChars,
                          bool textMode) {
  line->clear();
  // Room for nothing: reading on would skip lines (text) or never move
  // (binary), and a loop over the lines would not end at the end of data.
  if (maxChars == 0) return false;
  while (line->size() < maxChars) {
    // Fast path: copy the buffered run up to the next byte that needs a
    // decision (LF, CR, NUL) in one piece.
    if (bufferPos_ < bufferFill_) {
      const char* begin = buffer_.data() + bufferPos_;
      std::size_t limit =
          std::min(bufferFill_ - bufferPos_, maxChars - line->size());
      std::size_t run = 0;
      while (run < limit && begin[run] != '\n' && begin[run] != '\r' &&
             begin[run] != '\0')
        ++run;
      if (run > 0) {
        line->append(begin, run);
        bufferPos_ += run;
        position_ += static_cast<long>(run);
        continue;
      }
    }
    int c = getChar();
    if (c < 0) return !line->empty();
    if (c == 0) continue;
    if (textMode) {
      if (c == '\r') continue;
      if (c == '\n') return true;
    }
    line->push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  if (textMode) {
    // The rest of a long line is thrown away, up to its LF (or a NUL).
    for (;;) {
      int c = getChar();
      if (c < 0 || c == '\n' || c == 0) break;
    }
  }
  return true;
}

int FileStream::scanTargetList(std::string_view format,
                               std::span<const ScanTarget> targets) {
  if (mode_ != kRead && mode_ != kReadWrite) return -1;
  if (!refill(kScanWindow)) return -1;
  std::string_view window(buffer_.data() + bufferPos_,
                          bufferFill_ - bufferPos_);
  ScanResult result = scanTargets(window, format, targets);
  if (result.assigned < 0 || result.consumed == std::string_view::npos ||
      result.consumed == 0)
    return 0;
  bufferPos_ += result.consumed;
  position_ += static_cast<long>(result.consumed);
  return result.assigned;
}

ssize_t FileStream::rawRead(void* buffer, std::size_t count) {
  for (;;) {
    ssize_t got = ::read(descriptor_, buffer, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t FileStream::rawWrite(const void* data, std::size_t count) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < count) {
    ssize_t put = ::write(descriptor_, bytes + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done > 0 ? static_cast<ssize_t>(done) : put;
    done += static_cast<std::size_t>(put);
  }
  return static_cast<ssize_t>(done);
}

long FileStream::rawSeek(long offset, int whence) {
  return static_cast<long>(::lseek(descriptor_, offset, whence));
}

// MemoryStream

namespace {

// Creates an unlinked temporary file for a spilled MemoryStream. Returns its
// descriptor, or -1 with errno set.
int createSpillFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return fd;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string path = std::string(dir) + "/kelpie-spill-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

MemoryStream::~MemoryStream() {
  close(false, false);
  release();
}

bool MemoryStream::openTemp(std::size_t increment, std::size_t spillBytes) {
  dropSpillFile();
  increment_ = increment > 0 ? increment : 4096;
  spillBytes_ = spillBytes;
  block_.assign(increment_, '\0');
  rawPosition_ = 0;
  size_ = 0;
  position_ = 0;
  (void)open(nullptr, kReadWrite, true, true);  // never fails without a file
  setName("temp file");
  return true;
}

void MemoryStream::dropSpillFile() {
  if (spillFd_ < 0) return;
  ErrnoSaver saver;
  ::close(spillFd_);
  spillFd_ = -1;
}

bool MemoryStream::spill() {
  int fd = createSpillFile();
  if (fd < 0) return false;
  std::size_t done = 0;
  const std::size_t valid = static_cast<std::size_t>(size_);
  while (done < valid) {
    ssize_t put = ::pwrite(fd, block_.data() + done, valid - done,
                           static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      ErrnoSaver saver;
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  spillFd_ = fd;
  block_.clear();
  block_.shrink_to_fit();
  return true;
}

bool MemoryStream::truncate(long length) {
  discardReadAhead();
  if (length < 0) length = 0;
  size_ = std::min(size_, length);
  position_ = std::min(position_, size_);
  rawPosition_ = position_;
  if (size_ == 0 && spillFd_ >= 0) {
    // Back to memory: the next message starts small again.
    dropSpillFile();
    block_.assign(increment_, '\0');
  }
  return true;
}

void MemoryStream::release() {
  discardReadAhead();
  dropSpillFile();
  block_.clear();
  block_.shrink_to_fit();
  // Nothing is left to read or to point into.
  size_ = 0;
  position_ = 0;
  rawPosition_ = 0;
}

ssize_t MemoryStream::rawRead(void* buffer, std::size_t count) {
  if (rawPosition_ >= size_) return 0;
  std::size_t n =
      std::min(count, static_cast<std::size_t>(size_ - rawPosition_));
  if (spillFd_ >= 0) {
    ssize_t got;
    do {
      got = ::pread(spillFd_, buffer, n, static_cast<off_t>(rawPosition_));
    } while (got < 0 && errno == EINTR);
    if (got > 0) rawPosition_ += got;
    return got;
  }
  std::memcpy(buffer, block_.data() + rawPosition_, n);
  rawPosition_ += static_cast<long>(n);
  return static_cast<ssize_t>(n);
}

ssize_t MemoryStream::rawWrite(const void* data, std::size_t count) {
  std::size_t end = static_cast<std::size_t>(rawPosition_) + count;
  if (spillFd_ < 0 && end > spillBytes_ && !spill()) return -1;
  if (spillFd_ >= 0) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
      ssize_t put = ::pwrite(spillFd_, bytes + done, count - done,
                             static_cast<off_t>(rawPosition_));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        if (put == 0) errno = ENOSPC;
        return done > 0 ? static_cast<ssize_t>(done) : -1;
      }
      done += static_cast<std::size_t>(put);
      rawPosition_ += put;
    }
    return static_cast<ssize_t>(count);
  }
  if (end >= block_.size()) block_.resize((end / increment_ + 1) * increment_);
  std::memcpy(block_.data() + rawPosition_, data, count);
  rawPosition_ = static_cast<long>(end);
  // FileStream::write grows size as the position passes it.
  return static_cast<ssize_t>(count);
}

long MemoryStream::rawSeek(long offset, int whence) {
  long base = whence == SEEK_SET   ? 0
              : whence == SEEK_CUR ? rawPosition_
                                   : size_;
  long target = std::clamp(base + offset, 0L, size_);
  rawPosition_ = target;
  return target;
}

bool readWholePacketFile(const std::string& path, std::string* contents) {
  contents->clear();
  FileStream file;
  if (!file.openPacketFile(path, FileStream::kRead, true, PacketOpen::Existing))
    return false;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t got = file.read(chunk.data(), chunk.size());
    if (got < 0) {
      errno = file.readError();
      return false;
    }
    if (got == 0) return true;
    contents->append(chunk.data(), static_cast<std::size_t>(got));
  }
}
