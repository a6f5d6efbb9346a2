// How the packet is written.
//
// AREAS stays open for the whole run; each new area appends its line at
// once, so a run cut short still leaves an AREAS file that lists every
// message file it created. The message file of the current area stays open
// between messages (a run writes long sequences for one area: all mail, one
// newsgroup after the other), and is closed only when a message for another
// area arrives.
//
// A binary area frames each message by its length. A message is held apart
// (pending_, a MemoryStream) while the caller writes it; endMessage then
// stores it with its length field in front, in one write for a message of
// up to kStoreChunkBytes. The file thus never holds a length field that
// its message does not match, except while a store is under way: a process
// killed then leaves a last message shorter than its length says, which the
// next run cuts away when it keeps the packet (repairKeptFiles). A store
// that fails cuts its message off again, so the file ends with its last
// whole message and the caller learns that this one is not in the packet.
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

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "base/console.h"
#include "base/file_names.h"
#include "base/file_replace.h"
#include "base/program.h"
#include "base/thread.h"
#include "packet/frame_length.h"
#include "packet/output_file.h"
#include "packet/packet_lines.h"
#include "packet/packet_locks.h"

namespace {

bool fileExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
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

bool PacketWriter::isOwnPrefix(std::string_view prefix) const {
  if (prefix.size() <= prefixHead_.size() + prefixTail_.size() ||
      !startsWithIgnoringAsciiCase(prefix, prefixHead_) ||
      !equalsIgnoringAsciiCase(
          prefix.substr(prefix.size() - prefixTail_.size()), prefixTail_))
    return false;
  const std::string_view digits =
      prefix.substr(prefixHead_.size(),
                    prefix.size() - prefixHead_.size() - prefixTail_.size());
  const std::optional<long> number = parseDecimal(digits);
  if (!number || *number < 1 || *number > INT_MAX) return false;
  return equalsIgnoringAsciiCase(formatPrefix(static_cast<int>(*number)),
                                 prefix);
}

void PacketWriter::openAreasFile(const char* areasFileName) {
  std::string path = resolveFileName(areasFileName);
  areasPath_ = path;
  if (!areasFile_.openPacketFile(path, FileStream::kWrite, true,
                                 PacketOpen::CreateOrKeep))
    failOnFile(areasFileName);
  if (areasFile_.size() > 0) {
    // An unread packet: keep it and add to it.
    std::string contents;
    if (!readWholePacketFile(path, &contents)) failOnFile(areasFileName);
    isKeptPacket_ = true;
    readKeptPrefixes(contents);
    repairKeptFiles(contents);
    // A last line without its LF would run into the first new line.
    if (!contents.empty() && contents.back() != '\n')
      (void)areasFile_.write("\n", 1);  // a failure shows in the next line
  }
}

void PacketWriter::readKeptPrefixes(std::string_view contents) {
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    AreasLine entry;
    if (splitAreasLine(contents.substr(start, end - start), &entry) > 0)
      keptPrefixes_.push_back(upperAscii(entry.prefix));
    start = end + 1;
  }
}

namespace {

// The length of the whole messages at the start of a length-framed file:
// the offset behind its last whole message. Equals the file's size when
// every frame adds up.
long wholeFramesLength(FileStream* file) {
  const long size = file->size();
  long at = 0;
  while (at < size) {
    char field[kFrameLengthBytes];
    if (size - at < static_cast<long>(kFrameLengthBytes) ||
        file->seek(at, SEEK_SET) != at ||
        file->read(field, sizeof field) != static_cast<ssize_t>(sizeof field))
      return at;
    const long length = static_cast<long>(decodeFrameLength(field));
    const long end = at + static_cast<long>(kFrameLengthBytes) + length;
    if (end > size) return at;
    at = end;
  }
  return at;
}

}  // namespace

void PacketWriter::repairKeptFiles(std::string_view contents) {
  // The reply files waiting beside the packet are the user's outgoing
  // mail: a binary area that names one is never cut.
  std::vector<std::string> replyNames;
  std::string replies;
  if (!readWholePacketFile(resolveFileName(directory_ + kRepliesFileName),
                           &replies)) {
    // A REPLIES that cannot be read may name any file: cut nothing.
    if (errno != ENOENT) return;
    replies.clear();
  }
  std::size_t at = 0;
  while (at < replies.size()) {
    std::size_t lineEnd = replies.find('\n', at);
    if (lineEnd == std::string::npos) lineEnd = replies.size();
    const std::optional<RepliesLine> reply =
        parseRepliesLine(std::string_view(replies).substr(at, lineEnd - at));
    if (reply) replyNames.push_back(upperAscii(reply->baseName));
    at = lineEnd + 1;
  }
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    AreasLine entry;
    const int fields =
        splitAreasLine(contents.substr(start, end - start), &entry);
    start = end + 1;
    if (fields < 3 || (entry.encoding[0] != 'b' && entry.encoding[0] != 'B'))
      continue;
    if (!isOwnPrefix(entry.prefix)) continue;  // not a file of kelpie's
    if (std::find(replyNames.begin(), replyNames.end(),
                  upperAscii(entry.prefix)) != replyNames.end())
      continue;
    const std::string path =
        resolveFileName(directory_ + entry.prefix + ".MSG");
    FileStream file;
    if (!file.openPacketFile(path, FileStream::kRead, true,
                             PacketOpen::Existing))
      continue;  // a link is never repaired through
    const long whole = wholeFramesLength(&file);
    const long size = file.size();
    file.close();
    // A file that cannot be cut stays as it is; the reader then sees the
    // broken frame, as it would without this repair.
    if (whole < size && truncatePacketFile(path, whole)) {
      std::string_view shown(path);
      if (shown.substr(0, directory_.size()) == directory_)
        shown.remove_prefix(directory_.size());
      repairedFiles_.emplace_back(shown);
    }
  }
}

void PacketWriter::moveAreasLinesLast(std::string_view prefix) {
  std::string contents;
  if (areasPath_.empty() || !readWholePacketFile(areasPath_, &contents)) return;
  std::string others;
  std::string moved;
  bool isOutOfPlace = false;
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    end = end == std::string::npos ? contents.size() : end + 1;
    const std::string_view line =
        std::string_view(contents).substr(start, end - start);
    start = end;
    AreasLine entry;
    if (splitAreasLine(line, &entry) > 0 &&
        equalsIgnoringAsciiCase(entry.prefix, prefix)) {
      moved.append(line);
      if (moved.back() != '\n') moved.push_back('\n');
      continue;
    }
    if (!moved.empty()) isOutOfPlace = true;
    others.append(line);
  }
  if (!isOutOfPlace) return;
  if (!others.empty() && others.back() != '\n') others.push_back('\n');
  OutputFile rewritten;
  if (!rewritten.createTemporary(areasPath_) || !rewritten.append(others) ||
      !rewritten.append(moved) || !rewritten.complete())
    return;                            // discarded with it
  (void)rewritten.commit(areasPath_);  // a failure leaves AREAS as it was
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
  const std::string line = formatAreasLine(
      {std::string(prefix), std::string(areaName), std::string(encoding), ""});
  // A failed AREAS write cannot be mended here; the messages still land in
  // their file.
  (void)areasFile_.write(line.data(), line.size());
  hasNewAreasLines_ = true;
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
  // The run ends naming the first file that could not be created, with its
  // error: the later numbers only tried to go round it.
  std::string firstFailed;
  int firstError = 0;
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
    if (messageFile_.openPacketFile(path, FileStream::kWrite, true,
                                    PacketOpen::CreateOrEmpty)) {
      *fileName = path;
      return prefix;
    }
    // A planted link or a file that is not regular is refused, not gone
    // round: the run ends naming it.
    if (isRefusedPacketFile(errno)) failOnFile(path);
    if (firstFailed.empty()) {
      firstFailed = path;
      firstError = errno;
    }
    // No other name helps when the file system itself refuses.
    const bool isHopeless = errno == ENOSPC || errno == EDQUOT ||
                            errno == EROFS || errno == EMFILE ||
                            errno == ENFILE;
    if (isHopeless || ++failures >= kMaxMessageFileAttempts) {
      errno = firstError;
      failOnFile(firstFailed);
    }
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
  messageStart_ = -1;
  hasWriteFailed_ = false;
  hasStoreFailed_ = false;
  isBinaryArea_ =
      !encoding.empty() && (encoding[0] == 'b' || encoding[0] == 'B');
  if (!pending_.isOpen()) (void)pending_.openTemp(kPendingIncrement);
  (void)pending_.cut(0);           // memory: cannot fail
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
      if (!messageFile_.openPacketFile(name, FileStream::kWrite, true,
                                       PacketOpen::Existing))
        failOnFile(name);
    } else {
      slot = createArea(areaName, encoding);
    }
    currentArea_ = slot;
  }
}

ssize_t PacketWriter::write(const void* data, std::size_t count) {
  if (isFinished_.load()) {
    errno = EBADF;
    return -1;
  }
  if (count == 0) return 0;
  ssize_t written = pending_.write(data, count);
  if (written != static_cast<ssize_t>(count) && !hasWriteFailed_) {
    hasWriteFailed_ = true;
    writeError_ = errno != 0 ? errno : EIO;
  }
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
  if (messageStart_ < 0 || !messageFile_.isOpen()) return;
  bool isCut = messageFile_.truncate(messageStart_);
  if (!isCut || hasStoreFailed_) {
    // Part of a failed write may have reached the file without the stream
    // counting it, and the stream's truncate does not cut what it does not
    // know of: cut the file by its name.
    if (truncatePacketFile(messageFile_.name(), messageStart_))
      (void)messageFile_.seek(messageStart_, SEEK_SET);  // best effort
  }
  messageStart_ = -1;
}

bool PacketWriter::storeMessage(FileStream* source, long length) {
  if (length <= 0 && !isBinaryArea_) return true;
  if (static_cast<std::uint64_t>(length) > kMaxFrameLength && isBinaryArea_) {
    errno = EFBIG;  // no length field can describe it
    return false;
  }
  if (source->seek(0, SEEK_SET) != 0) return false;
  const std::size_t head = isBinaryArea_ ? kFrameLengthBytes : 0;
  std::vector<char> chunk(
      head + std::min(static_cast<std::size_t>(length), kStoreChunkBytes));
  if (isBinaryArea_)
    encodeFrameLength(static_cast<std::uint32_t>(length), chunk.data());
  std::size_t filled = head;
  long left = length;
  for (;;) {
    const std::size_t want =
        std::min(static_cast<std::size_t>(left), chunk.size() - filled);
    if (want > 0) {
      const ssize_t got = source->read(chunk.data() + filled, want);
      if (got != static_cast<ssize_t>(want)) {
        if (got >= 0) errno = EIO;  // the source ended before its length
        return false;
      }
    }
    left -= static_cast<long>(want);
    filled += want;
    MutexLock files(fileLock_);
    if (isFinished_.load() || !messageFile_.isOpen()) {
      errno = EBADF;  // finish() has closed the packet (and cut this)
      return false;
    }
    if (messageStart_ < 0) messageStart_ = messageFile_.tell();
    if (messageFile_.write(chunk.data(), filled) !=
        static_cast<ssize_t>(filled)) {
      hasStoreFailed_ = true;
      return false;
    }
    filled = 0;
    if (left == 0) return true;
  }
}

bool PacketWriter::finishMessage(FileStream* source, long length,
                                 StoredPlace* place) {
  bool isStored = false;
  int error = 0;
  if (isFinished_.load()) {
    error = EBADF;
  } else if (hasWriteFailed_) {
    error = writeError_;
  } else if (storeMessage(source, length)) {
    isStored = true;
  } else {
    error = errno != 0 ? errno : EIO;
  }
  {
    MutexLock files(fileLock_);
    if (!isStored && !isFinished_.load()) dropMessage();
    if (isStored && place != nullptr) {
      const std::string& name =
          areas_[static_cast<std::size_t>(currentArea_)].fileName;
      place->fileName = name.substr(std::min(directory_.size(), name.size()));
      place->offset = messageStart_;
    }
    inMessage_ = false;
    messageStart_ = -1;
    hasWriteFailed_ = false;
    hasStoreFailed_ = false;
  }
  packetLock().unlock();
  if (!isStored) errno = error;
  return isStored;
}

bool PacketWriter::endMessage() {
  return finishMessage(&pending_, pending_.tell());
}

bool PacketWriter::writeMessage(std::string_view areaName,
                                std::string_view encoding, FileStream* source,
                                long length, StoredPlace* place) {
  beginMessage(areaName, encoding);
  return finishMessage(source, length, place);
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
      // Only a run ended by a signal gets here: the message being stored
      // is incomplete. It goes, with its length field.
      inMessage_ = false;
      dropMessage();  // best effort at exit
    }
    closeMessageFile();
    areasFile_.close(!isKeptPacket_);
  }
  if (isLocked) packetLock().unlock();
}
