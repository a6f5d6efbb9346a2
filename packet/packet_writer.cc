// How the packet is written.
//
// AREAS stays open for the whole run; each new area appends its line at
// once, so a run cut short still leaves an AREAS file that lists every
// message file it created. The message file of the current area stays open
// between messages (a run writes long sequences for one area: all mail, one
// newsgroup after the other), and is closed only when a message for another
// area arrives.
//
// A binary area frames each message by its length. beginMessage writes four
// zero bytes as a place holder; endMessage measures the bytes that really
// reached the file behind it and writes the length into the place holder,
// so a message shortened by a write error still has a correct frame. A
// message that cannot be framed at all (its place holder or its length
// field did not reach the file) is cut off again, so the frames behind it
// stay readable; when the place holder failed, the caller's writes fail too,
// so it knows the message is not in the packet.
//
// The packet lock is taken by beginMessage and released by endMessage; all
// fields that change per message are used under it. finish() takes it too,
// with a bounded wait: the signal handling calls finish() while a worker may
// be copying a message, and the copy is short (it comes from memory). When
// the wait runs out, a second lock that is held only around each file call
// (fileLock_) keeps finish() from closing a file under a write in progress.

#include "packet/packet_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/console.h"
#include "base/file_names.h"
#include "base/file_replace.h"
#include "base/locks.h"
#include "base/program.h"
#include "base/thread.h"

namespace {

bool fileExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Reads the whole file; false if it cannot be opened.
bool readWholeFile(const std::string& path, std::string* contents) {
  FileStream file;
  if (!file.open(path.c_str(), FileStream::kRead, true, false)) return false;
  contents->clear();
  char chunk[4096];
  for (;;) {
    ssize_t got = file.read(chunk, sizeof chunk);
    if (got <= 0) break;
    contents->append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

PacketWriter::PacketWriter() {
  finishBegun_.store(true);
  isFinished_.store(true);
}

PacketWriter::PacketWriter(const char* areasFileName,
                           const char* prefixFormat) {
  if (!parsePrefixFormat(prefixFormat)) {
    errno = EINVAL;
    failOnFile(areasFileName);
  }
  std::string_view areas(areasFileName);
  std::size_t slash = areas.rfind('/');
  if (slash != std::string_view::npos)
    directory_ = std::string(areas.substr(0, slash + 1));
  openAreasFile(areasFileName);
}

PacketWriter::~PacketWriter() { finish(); }

bool PacketWriter::parsePrefixFormat(std::string_view format) {
  std::string* part = &prefixHead_;
  bool hasConversion = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      part->push_back(format[i]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      part->push_back('%');
      ++i;
      continue;
    }
    if (hasConversion) return false;
    ++i;
    if (i < format.size() && format[i] == '0') {
      prefixZeroPad_ = true;
      ++i;
    }
    int width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i] - '0');
      if (width > kMaxPrefixWidth) return false;
      ++i;
    }
    if (i >= format.size() || format[i] != 'd') return false;
    prefixWidth_ = width;
    hasConversion = true;
    part = &prefixTail_;
  }
  return hasConversion;
}

std::string PacketWriter::formatPrefix(int number) const {
  std::string digits = std::to_string(number);
  std::string result = prefixHead_;
  if (digits.size() < static_cast<std::size_t>(prefixWidth_))
    result.append(static_cast<std::size_t>(prefixWidth_) - digits.size(),
                  prefixZeroPad_ ? '0' : ' ');
  result += digits;
  result += prefixTail_;
  return result;
}

void PacketWriter::openAreasFile(const char* areasFileName) {
  std::string path = resolveFileName(areasFileName);
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size > 0) {
    // An unread packet: keep it and add to it.
    std::string contents;
    if (!readWholeFile(path, &contents)) failOnFile(areasFileName);
    if (!areasFile_.open(path.c_str(), FileStream::kWrite, true, false))
      failOnFile(areasFileName);
    isKeptPacket_ = true;
    readKeptPrefixes(contents);
    // A last line without its LF would run into the first new line.
    if (!contents.empty() && contents.back() != '\n')
      (void)areasFile_.write("\n", 1);  // a failure shows in the next line
    return;
  }
  if (!areasFile_.open(path.c_str(), FileStream::kWrite, true, true))
    failOnFile(areasFileName);
}

void PacketWriter::readKeptPrefixes(std::string_view contents) {
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(start, end - start);
    std::size_t tab = line.find('\t');
    std::string_view prefix = line.substr(0, tab);
    if (!prefix.empty() && prefix.back() == '\r') prefix.remove_suffix(1);
    if (!prefix.empty()) keptPrefixes_.push_back(upperAscii(prefix));
    start = end + 1;
  }
}

bool PacketWriter::keptAreasListPrefix(std::string_view prefix) const {
  std::string wanted = upperAscii(prefix);
  for (const std::string& kept : keptPrefixes_)
    if (kept == wanted) return true;
  return false;
}

bool PacketWriter::isPrefixTaken(const std::string& prefix) const {
  if (keptAreasListPrefix(prefix)) return true;
  for (const char* extension : {".MSG", ".IDX"}) {
    std::string path = resolveFileName(directory_ + prefix + extension);
    if (fileExists(path)) return true;
  }
  return false;
}

void PacketWriter::appendAreasLine(std::string_view prefix,
                                   std::string_view areaName,
                                   std::string_view encoding) {
  MutexLock files(fileLock_);
  std::string line;
  line.reserve(prefix.size() + areaName.size() + encoding.size() + 3);
  line.append(prefix).append("\t").append(areaName).append("\t");
  line.append(encoding).append("\n");
  // A failed AREAS write cannot be mended here; the messages still land in
  // their file.
  (void)areasFile_.write(line.data(), line.size());
}

bool PacketWriter::lockPacketBounded() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(kFinishWaitMs);
  for (;;) {
    if (packetLock().tryLock()) return true;
    if (Clock::now() >= deadline) return false;
    sleepMilliseconds(kLockPollMs);
  }
}

void PacketWriter::noteWritten(const std::string& fileName) {
  for (const std::string& known : writtenFiles_)
    if (known == fileName) return;
  writtenFiles_.push_back(fileName);
}

void PacketWriter::closeMessageFile() { messageFile_.close(); }

int PacketWriter::findArea(std::string_view areaName,
                           std::string_view encoding) const {
  for (int i = 0; i < kAreaSlots; ++i) {
    const AreaEntry& entry = areas_[static_cast<std::size_t>(i)];
    if (entry.isUsed && equalsIgnoringAsciiCase(entry.areaName, areaName) &&
        equalsIgnoringAsciiCase(entry.encoding, encoding))
      return i;
  }
  return -1;
}

std::string PacketWriter::openNewMessageFile(bool isIndex,
                                             std::string* fileName) {
  int failures = 0;
  for (;;) {
    if (fileCounter_ == INT_MAX) {
      errno = ENOSPC;
      failOnFile(directory_ + formatPrefix(fileCounter_));
    }
    ++fileCounter_;
    std::string prefix = formatPrefix(fileCounter_);
    // A kept packet's files are the reader's: never reuse one.
    if (isKeptPacket_ && isPrefixTaken(prefix)) continue;
    std::string path =
        resolveFileName(directory_ + prefix + (isIndex ? ".IDX" : ".MSG"));
    if (messageFile_.open(path.c_str(), FileStream::kWrite, true, true)) {
      *fileName = path;
      return prefix;
    }
    if (++failures >= kMaxMessageFileAttempts) failOnFile(path);
  }
}

int PacketWriter::createArea(std::string_view areaName,
                             std::string_view encoding) {
  int slot = nextSlot_;
  nextSlot_ = (nextSlot_ + 1) % kAreaSlots;
  AreaEntry& entry = areas_[static_cast<std::size_t>(slot)];
  entry.isUsed = true;
  entry.areaName = std::string(areaName);
  entry.encoding = std::string(encoding);
  // Only exactly "ic" is an index area (letter case counts here).
  std::string prefix = openNewMessageFile(encoding == "ic", &entry.fileName);
  noteWritten(entry.fileName);
  appendAreasLine(prefix, areaName, encoding);
  return slot;
}

void PacketWriter::beginMessage(std::string_view areaName,
                                std::string_view encoding) {
  packetLock().lock();
  MutexLock files(fileLock_);
  inMessage_ = true;
  lengthPosition_ = -1;
  isFrameBroken_ = false;
  hasWriteFailed_ = false;
  if (isFinished_.load()) return;  // the packet is closed: goes nowhere

  const AreaEntry& current = areas_[static_cast<std::size_t>(currentArea_)];
  bool isCurrent = messageFile_.isOpen() && current.isUsed &&
                   equalsIgnoringAsciiCase(current.areaName, areaName) &&
                   equalsIgnoringAsciiCase(current.encoding, encoding);
  if (!isCurrent) {
    closeMessageFile();
    int slot = findArea(areaName, encoding);
    if (slot >= 0) {
      const std::string& name = areas_[static_cast<std::size_t>(slot)].fileName;
      if (!messageFile_.open(name.c_str(), FileStream::kWrite, true, false))
        failOnFile(name);
    } else {
      slot = createArea(areaName, encoding);
    }
    currentArea_ = slot;
  }

  if (!encoding.empty() && (encoding[0] == 'b' || encoding[0] == 'B')) {
    lengthPosition_ = messageFile_.tell();
    static constexpr char kPlaceHolder[kLengthFieldBytes] = {0, 0, 0, 0};
    if (messageFile_.write(kPlaceHolder, sizeof kPlaceHolder) !=
        static_cast<ssize_t>(sizeof kPlaceHolder)) {
      // Text written behind a missing place holder would be taken for the
      // length field later: the message is refused instead, and the caller
      // learns it from its first write.
      isFrameBroken_ = true;
      hasWriteFailed_ = true;
      frameError_ = errno != 0 ? errno : EIO;
    }
  }
}

ssize_t PacketWriter::write(const void* data, std::size_t count) {
  MutexLock files(fileLock_);
  if (isFinished_.load() || !messageFile_.isOpen()) {
    errno = EBADF;
    return -1;
  }
  if (isFrameBroken_) {
    errno = frameError_;
    return -1;
  }
  if (count == 0) return 0;
  ssize_t written = messageFile_.write(data, count);
  if (written != static_cast<ssize_t>(count)) hasWriteFailed_ = true;
  return written;
}

int PacketWriter::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatLimitedV(format, args);
  va_end(args);
  return static_cast<int>(write(text.data(), text.size()));
}

void PacketWriter::dropMessage() {
  bool isCut = messageFile_.truncate(lengthPosition_);
  if (isCut && !hasWriteFailed_) return;
  // Part of a failed write may have reached the file without the stream
  // counting it, and the stream's truncate does not cut what it does not
  // know of: cut the file by its name.
  if (::truncate(messageFile_.name().c_str(), lengthPosition_) == 0)
    (void)messageFile_.seek(lengthPosition_, SEEK_SET);  // best effort
}

void PacketWriter::completeFrame() {
  if (lengthPosition_ < 0 || !messageFile_.isOpen()) return;
  if (isFrameBroken_) {
    dropMessage();
    return;
  }
  // The file's end, not the stream's count: part of a failed write may have
  // reached the file without the stream counting it.
  long end = messageFile_.seek(0, SEEK_END);
  long length = end - (lengthPosition_ + static_cast<long>(kLengthFieldBytes));
  if (end < 0 || length < 0 || length > static_cast<long>(UINT32_MAX)) {
    // No frame can describe what is there: remove the message so the rest
    // of the file stays readable.
    dropMessage();
    return;
  }
  const unsigned char field[kLengthFieldBytes] = {
      static_cast<unsigned char>(length >> 24),
      static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length)};
  // Left as zeros, the place holder would make the message's text read as
  // the next frames: a field that cannot be written takes the message away.
  if (messageFile_.seek(lengthPosition_, SEEK_SET) != lengthPosition_ ||
      messageFile_.write(field, sizeof field) !=
          static_cast<ssize_t>(sizeof field)) {
    dropMessage();
    return;
  }
  (void)messageFile_.seek(end, SEEK_SET);  // a failure shows at the next write
}

void PacketWriter::endMessage() {
  {
    MutexLock files(fileLock_);
    if (!isFinished_.load()) completeFrame();
    inMessage_ = false;
    lengthPosition_ = -1;
    isFrameBroken_ = false;
    hasWriteFailed_ = false;
  }
  packetLock().unlock();
}

bool PacketWriter::flushToDisk() {
  MutexLock lock(packetLock());
  if (isFinished_.load()) return true;  // finish() closed and left them
  bool ok = true;
  int firstError = 0;
  auto note = [&](bool done) {
    if (done || !ok) return;  // the first failure's errno is reported
    ok = false;
    firstError = errno;
  };
  {
    // finish() may close them meanwhile if its wait for the lock ran out.
    MutexLock files(fileLock_);
    note(!areasFile_.isOpen() || areasFile_.sync());
    note(!messageFile_.isOpen() || messageFile_.sync());
  }
  for (const std::string& name : writtenFiles_)
    if (name != messageFile_.name()) note(syncPath(name, false));
  note(syncPath(directory_.empty() ? std::string(".") : directory_, true));
  if (!ok) errno = firstError;
  return ok;
}

void PacketWriter::finish() {
  if (finishBegun_.exchange(true)) return;
  bool isLocked = lockPacketBounded();
  {
    // Without the packet lock another thread is still inside its message;
    // fileLock_ waits until it is between two file calls, and after
    // isFinished_ its further writes fail without touching the files.
    MutexLock files(fileLock_);
    isFinished_.store(true);
    if (inMessage_) {
      // Only a run ended by a signal gets here: the message being written
      // is incomplete. In a binary area it goes, with its length field.
      inMessage_ = false;
      if (lengthPosition_ >= 0 && messageFile_.isOpen())
        dropMessage();  // best effort at exit
    }
    closeMessageFile();
    areasFile_.close(!isKeptPacket_);
  }
  if (isLocked) packetLock().unlock();
}
