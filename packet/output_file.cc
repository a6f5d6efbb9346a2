/*
 * Buffers a packet file's bytes, writes them through a file stream, and undoes the file unless the
 * caller finishes it. The state goes from Closed to Temporary, Completed and back to Closed
 * through commit(), or from Closed to Appending and back through keep(). Write failures end in
 * fail(), whose stored error blocks further writes until the next successful open. Both opening
 * methods and the destructor call discard(), which picks the undo step by state.
 */
#include "packet/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Keeps errno across clean-up steps.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

}  // namespace

void OutputFile::Stream::startWriteback(long offset, std::size_t count) {
  // flush() clears errno before writing and looks at it after a short write, so a failed early
  // writeback must not leave its own error there.
  ErrnoKeeper keeper;
  (void)::sync_file_range(descriptor_, offset, static_cast<off_t>(count),
                          SYNC_FILE_RANGE_WRITE);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::createTemporary(const std::string& namePrefix) {
  discard();
  std::string name = namePrefix + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  file_.adoptNew(fd, name);
  name_ = name;
  givenName_ = namePrefix;
  state_ = State::Temporary;
  errorNumber_ = 0;
  pending_.clear();
  return true;
}

bool OutputFile::openForAppend(const std::string& name) {
  discard();
  struct stat info;
  // Noted before the open, which creates a missing file: discard() later chooses between removing
  // and truncating by it.
  wasCreated_ = ::lstat(name.c_str(), &info) != 0;
  if (!file_.openPacketFile(name, FileStream::kWrite, true,
                            PacketOpen::CreateOrKeep))
    return false;
  name_ = name;
  givenName_ = name;
  originalSize_ = file_.size();
  state_ = State::Appending;
  errorNumber_ = 0;
  pending_.clear();
  return true;
}

bool OutputFile::fail() {
  // errorNumber_ doubles as the failure flag, so it must not stay 0; EIO stands in when errno is
  // 0.
  if (errorNumber_ == 0) errorNumber_ = errno != 0 ? errno : EIO;
  pending_.clear();
  return false;
}

bool OutputFile::append(std::string_view bytes) {
  if (errorNumber_ != 0) return false;
  if (state_ != State::Temporary && state_ != State::Appending) {
    errno = EBADF;
    return fail();
  }
  // With 4 bytes pending, 262149 more exceed the buffer's 262144: the 4 are flushed first to keep
  // the order, then the large piece is written directly, without a copy.
  if (pending_.size() + bytes.size() <= kBufferBytes) {
    pending_.append(bytes);
    return true;
  }
  if (!flush()) return false;
  if (bytes.size() <= kBufferBytes) {
    pending_.append(bytes);
    return true;
  }
  errno = 0;
  if (writeThrough(bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size()))
    return fail();
  return true;
}

ssize_t OutputFile::writeThrough(const char* data, std::size_t count) {
  const long offset = file_.tell();
  const ssize_t written = file_.write(data, count);
  // A temporary file is forced to disk before it replaces anything: have
  // the disk start on it while the rest is being written.
  if (written > 0 && state_ == State::Temporary)
    file_.startWriteback(offset, static_cast<std::size_t>(written));
  return written;
}

bool OutputFile::flush() {
  if (errorNumber_ != 0) return false;
  if (pending_.empty()) return true;
  errno = 0;
  const ssize_t written = writeThrough(pending_.data(), pending_.size());
  if (written != static_cast<ssize_t>(pending_.size())) {
    if (written >= 0 && errno == 0) errno = ENOSPC;  // a short write
    return fail();
  }
  pending_.clear();
  return true;
}

bool OutputFile::complete() {
  if (state_ != State::Temporary) {
    errno = EBADF;
    return fail();
  }
  if (!flush()) return false;
  // The bytes must be on disk before commit() renames the file, or a crash could leave the target
  // name on incomplete contents.
  if (!file_.sync()) return fail();
  file_.close();
  std::string().swap(pending_);  // many completed files may wait for commit
  state_ = State::Completed;
  return true;
}

bool OutputFile::commit(const std::string& target) {
  if (state_ != State::Completed) {
    errno = EBADF;
    return fail();
  }
  if (::rename(name_.c_str(), target.c_str()) != 0) return fail();
  // Closed turns discard() into a no-op; after a failed rename the state stays Completed, so
  // discard() still unlinks the temporary file.
  state_ = State::Closed;
  return true;
}

bool OutputFile::keep() {
  if (state_ != State::Appending) {
    errno = EBADF;
    return fail();
  }
  if (!flush()) {
    discard();
    return false;
  }
  file_.close();
  state_ = State::Closed;
  return true;
}

void OutputFile::discard() {
  ErrnoKeeper keeper;
  switch (state_) {
    case State::Closed:
      return;
    case State::Temporary:
      file_.close(false, true);
      break;
    case State::Completed:
      ::unlink(name_.c_str());
      break;
    case State::Appending:
      if (wasCreated_) {
        file_.close(false, true);
      } else {
        (void)file_.truncate(originalSize_);  // nothing more can be done
        file_.close();
      }
      break;
  }
  std::string().swap(pending_);
  state_ = State::Closed;
}

bool syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // Made after fsync(), so it is that call's errno that survives the close().
  ErrnoKeeper keeper;
  ::close(fd);
  return ok;
}
