#include "mail/stored_mail_record.h"

// How it works: the file is read whole at load, checked entry by entry and
// kept in memory; new entries are appended with one write(2) each, which a
// killed process either did or did not do (a line cut by a power failure
// does not parse and is dropped). The space of the next entries is claimed
// ahead with fallocate (FALLOC_FL_KEEP_SIZE): the disk that fills up during
// a download then refuses the next message, not the entry of one already
// stored. Removing entries rewrites the file through a temporary file and
// a rename (base/file_replace.h), so a crash leaves the old or the new
// record.
//
// The entries are not flushed to disk one by one; the check at load makes
// up for it: an entry whose message did not reach the disk (its file is
// shorter, or holds other bytes) does not count, so the message is stored
// again. A record is never trusted more than the packet it speaks of.

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/file_replace.h"
#include "base/file_stream.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "packet/frame_length.h"

namespace {

constexpr std::size_t kDigestChars = 64;
constexpr std::size_t kMailboxChars = 16;
// No entry line is longer (a digest, a mailbox, two numbers and a file
// name that the packet writer made).
constexpr long kMaxEntryBytes = 512;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// One SHA-256 computation.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    isGood_ = context_ != nullptr &&
              EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(const void* data, std::size_t count) {
    if (isGood_) isGood_ = EVP_DigestUpdate(context_.get(), data, count) == 1;
  }
  // The digest in hex; empty if the library failed.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!isGood_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
      return std::string();
    }
    return lowerHex(std::string_view(reinterpret_cast<char*>(digest), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
  bool isGood_ = false;
};

bool isLowerHex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!isLowerHexDigit(c)) return false;
  return true;
}

// Splits an entry line (without its "\n") into its five fields.
bool splitEntry(std::string_view line, std::string_view fields[5]) {
  for (int i = 0; i < 4; ++i) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    fields[i] = line.substr(0, blank);
    line.remove_prefix(blank + 1);
  }
  fields[4] = line;
  return true;
}

// Reads exactly count bytes at offset. False at a short read or an error.
bool readAt(int fd, void* buffer, std::size_t count, off_t offset) {
  char* out = static_cast<char*>(buffer);
  while (count > 0) {
    const ssize_t got = ::pread(fd, out, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    count -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads the whole file; a missing one is empty.
bool readRecordFile(const std::string& path, std::string* contents) {
  if (readWholePacketFile(path, contents)) return true;
  contents->clear();
  return errno == ENOENT;
}

}  // namespace

std::string messageDigest(std::string_view bytes) {
  Sha256 sha;
  sha.add(bytes.data(), bytes.size());
  return sha.hex();
}

bool streamDigest(FileStream* stream, long length, std::string* digest) {
  if (stream->seek(0, SEEK_SET) != 0) return false;
  Sha256 sha;
  std::vector<char> chunk(kReadChunkBytes);
  while (length > 0) {
    const std::size_t want =
        std::min(chunk.size(), static_cast<std::size_t>(length));
    const ssize_t got = stream->read(chunk.data(), want);
    if (got != static_cast<ssize_t>(want)) {
      if (got >= 0) errno = EIO;  // the stream ended before its length
      return false;
    }
    sha.add(chunk.data(), want);
    length -= static_cast<long>(want);
  }
  *digest = sha.hex();
  if (!digest->empty()) return true;
  errno = EIO;
  return false;
}

std::string mailboxKey(bool isTls, std::string_view host, int port,
                       std::string_view user) {
  const std::string name = formatString(
      "pop3%s\n%.*s\n%d\n%.*s", isTls ? "s" : "", static_cast<int>(host.size()),
      host.data(), port, static_cast<int>(user.size()), user.data());
  return messageDigest(name).substr(0, kMailboxChars);
}

StoredMailRecord::StoredMailRecord(std::string directory, std::string mailbox)
    : directory_(std::move(directory)),
      mailbox_(std::move(mailbox)),
      path_(resolveFileName(directory_ + kStoredMailRecordName)) {}

// Reads one entry line (without its "\n") into *entry; false if it does
// not read as one. Another mailbox's entry keeps only its line.
bool StoredMailRecord::parseEntry(std::string_view text, Entry* entry) const {
  entry->line = std::string(text) + "\n";
  std::string_view fields[5];
  if (!splitEntry(text, fields) || !isLowerHex(fields[0], kDigestChars) ||
      !isLowerHex(fields[2], kMailboxChars) || !isSafeFileName(fields[4]))
    return false;
  const std::optional<long> length = parseDecimal(fields[1]);
  const std::optional<long> offset = parseDecimal(fields[3]);
  if (!length || *length <= 0 || !offset) return false;
  if (fields[2] != mailbox_) return true;  // another mailbox's: kept
  entry->state = State::Counting;
  entry->digest = std::string(fields[0]);
  entry->length = *length;
  entry->offset = *offset;
  entry->fileName = std::string(fields[4]);
  return true;
}

// A later entry for the same place replaces an earlier one: one message in
// the packet passes over one on the server. True if one was dropped.
bool StoredMailRecord::dropEntryAt(const Entry& place) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& old = entries_[i];
    if (old.state == State::Counting && old.offset == place.offset &&
        equalsIgnoringAsciiCase(old.fileName, place.fileName)) {
      entries_.erase(entries_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

// Drops the entries whose message is no longer where they say. True if
// one was dropped.
bool StoredMailRecord::dropEntriesNotInPacket() {
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [this](const Entry& entry) {
    return entry.state == State::Counting && !isInPacket(entry);
  });
  return entries_.size() != before;
}

bool StoredMailRecord::load() {
  entries_.clear();
  std::string contents;
  if (!readRecordFile(path_, &contents)) return false;
  bool isChanged = false;
  std::size_t start = 0;
  while (start < contents.size()) {
    const std::size_t end = contents.find('\n', start);
    if (end == std::string::npos) {  // cut by a crash
      isChanged = true;
      break;
    }
    const std::string_view text(contents.data() + start, end - start);
    start = end + 1;
    Entry entry;
    if (!parseEntry(text, &entry)) {
      isChanged = true;
      continue;
    }
    if (entry.state == State::Counting && dropEntryAt(entry)) isChanged = true;
    entries_.push_back(std::move(entry));
  }
  if (dropEntriesNotInPacket()) isChanged = true;
  if (isChanged && !rewrite()) {
    // Entries that did not pass must not count, even though they stay in
    // the file for now.
    const int error = errno;
    entries_.clear();
    errno = error;
    return false;
  }
  return true;
}

bool StoredMailRecord::isInPacket(const Entry& entry) const {
  const std::string path = resolveFileName(directory_ + entry.fileName);
  UniqueFd fd(openPacketFile(path, O_RDONLY, PacketOpen::Existing));
  if (fd.get() < 0) return errno == ENOENT;  // collected by the reader
  char field[kFrameLengthBytes];
  if (!readAt(fd.get(), field, sizeof field, entry.offset)) return false;
  if (static_cast<long>(decodeFrameLength(field)) != entry.length) return false;
  Sha256 sha;
  std::vector<char> chunk(kReadChunkBytes);
  off_t at = entry.offset + static_cast<off_t>(kFrameLengthBytes);
  long left = entry.length;
  while (left > 0) {
    const std::size_t want =
        std::min(chunk.size(), static_cast<std::size_t>(left));
    if (!readAt(fd.get(), chunk.data(), want, at)) return false;
    sha.add(chunk.data(), want);
    at += static_cast<off_t>(want);
    left -= static_cast<long>(want);
  }
  return sha.hex() == entry.digest;
}

int StoredMailRecord::takeStored(std::string_view digest, long length) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    if (entry.state != State::Counting || entry.length != length ||
        entry.digest != digest) {
      continue;
    }
    entry.state = State::Taken;
    ++passedOver_;
    return static_cast<int>(i);
  }
  return -1;
}

bool StoredMailRecord::openForAppend() {
  if (appendFd_.isOpen()) return true;
  // A packet file: never written through a link planted in its place.
  appendFd_.reset(
      openPacketFile(path_, O_WRONLY | O_APPEND, PacketOpen::CreateOrKeep));
  if (!appendFd_.isOpen()) return false;
  struct stat info;
  if (::fstat(appendFd_.get(), &info) != 0) {
    appendFd_.reset();
    return false;
  }
  fileSize_ = static_cast<long>(info.st_size);
  reservedEnd_ = fileSize_;
  return true;
}

bool StoredMailRecord::reserveEntry() {
  if (!openForAppend()) return false;
  if (!canReserve_ || fileSize_ + kMaxEntryBytes <= reservedEnd_) return true;
  if (::fallocate(appendFd_.get(), FALLOC_FL_KEEP_SIZE, fileSize_,
                  kRecordReserveBytes) == 0) {
    reservedEnd_ = fileSize_ + kRecordReserveBytes;
    return true;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    canReserve_ = false;  // nothing to claim ahead on this file system
    return true;
  }
  return false;
}

int StoredMailRecord::noteStored(std::string_view digest, long length,
                                 const PacketWriter::StoredPlace& place) {
  Entry entry;
  entry.state = State::Stored;
  entry.digest = std::string(digest);
  entry.length = length;
  entry.fileName = place.fileName;
  entry.offset = place.offset;
  entry.line =
      formatString("%s %ld %s %ld %s\n", entry.digest.c_str(), length,
                   mailbox_.c_str(), place.offset, place.fileName.c_str());
  if (!openForAppend()) return -1;
  if (!writeAll(appendFd_.get(), entry.line)) {
    // No cut line stays behind for the next entry to follow.
    const int error = errno;
    if (::ftruncate(appendFd_.get(), fileSize_) != 0) appendFd_.reset();
    errno = error;
    return -1;
  }
  fileSize_ += static_cast<long>(entry.line.size());
  entries_.push_back(std::move(entry));
  return static_cast<int>(entries_.size()) - 1;
}

void StoredMailRecord::noteDeleted(int entry) {
  if (entry < 0 || entry >= static_cast<int>(entries_.size())) return;
  entries_[static_cast<std::size_t>(entry)].isDeleted = true;
}

bool StoredMailRecord::syncTakenFiles() {
  std::set<std::string> done;
  for (const Entry& entry : entries_) {
    if (entry.state != State::Taken) continue;
    const std::string path = resolveFileName(directory_ + entry.fileName);
    if (!done.insert(path).second) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;  // collected by the reader
      return false;
    }
    if (::fsync(fd.get()) != 0) return false;
  }
  return true;
}

bool StoredMailRecord::commit(bool isMailboxDone) {
  const std::size_t before = entries_.size();
  std::vector<Entry> kept;
  for (Entry& entry : entries_) {
    const bool isOurs = entry.state != State::Foreign;
    if (isOurs && (isMailboxDone || entry.isDeleted)) continue;
    kept.push_back(std::move(entry));
  }
  entries_ = std::move(kept);
  // An empty record goes, also one that only has space claimed ahead.
  if (entries_.size() == before && !entries_.empty()) return true;
  return rewrite();
}

bool StoredMailRecord::rewrite() {
  appendFd_.reset();
  if (entries_.empty()) {
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
    return false;
  }
  std::string contents;
  for (const Entry& entry : entries_) contents += entry.line;
  FileReplaceOptions options;
  options.isBinary = true;
  return replaceFile(path_, contents, options);
}
