#include "base/file_replace.h"

// The order of replaceFile: temporary file (mkstemp, so 0600), the old
// file's permission bits, contents, fsync, close, the ".old" link, rename,
// directory fsync. The backup is made only once the new file is safe on
// disk, and the rename is the one step that switches files. Where links
// are followed, all of this happens at the link's final target: the
// temporary file beside it, so that the rename stays within one directory
// and one file system.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/file_stream.h"

namespace {

// Contents go to the file in writes of at most this many bytes.
constexpr std::size_t kWriteChunkBytes = 64 * 1024;

// Owns a temporary file name: removes the file unless released.
class TempFileName {
 public:
  TempFileName() = default;
  ~TempFileName() {
    if (name_.empty()) return;
    int saved = errno;
    ::unlink(name_.c_str());
    errno = saved;
  }
  TempFileName(const TempFileName&) = delete;
  TempFileName& operator=(const TempFileName&) = delete;

  // Creates a new, empty file "<base>.XXXXXX" with mode 0600 and takes its
  // name. Returns false with errno set on failure.
  bool create(const std::string& base) {
    std::string pattern = base + ".XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    ::close(fd);
    name_ = pattern;
    return true;
  }
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  std::string name_;
};

// Copies the file from to the new file to (binary). Returns false, with no
// file to left behind, on failure.
bool copyFile(const std::string& from, const std::string& to) {
  FileStream source;
  if (!source.open(from.c_str(), FileStream::kRead, true, false)) return false;
  FileStream target;
  if (!target.open(to.c_str(), FileStream::kWrite, true, true)) return false;
  std::vector<char> buffer(kWriteChunkBytes);
  for (;;) {
    ssize_t got = source.read(buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0 ||
        target.write(buffer.data(), static_cast<std::size_t>(got)) != got) {
      target.close(false, true);
      return false;
    }
  }
  if (!target.sync()) {
    target.close(false, true);
    return false;
  }
  target.close();
  return true;
}

// Makes backup hold the file name as it is now. A missing file leaves no
// backup. Failing to make one does not stop the replacement.
void makeBackup(const std::string& name, const std::string& backup) {
  ::unlink(backup.c_str());
  if (::access(name.c_str(), F_OK) != 0) return;
  if (::link(name.c_str(), backup.c_str()) == 0) return;
  // Some file systems have no hard links, and none cross file systems.
  (void)copyFile(name, backup);  // no backup is better than no file
}

// Links followed at most, as the system's own limit for a path.
constexpr int kMaxLinkSteps = 40;

// The directory part of path with its slash ("" for a bare name).
std::string directoryPartOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// *target becomes the file that path names once every symbolic link on the
// way is followed (path itself when it is no link; a dangling link's
// target, which may not exist yet). Returns false with errno set.
bool finalTarget(const std::string& path, std::string* target) {
  *target = path;
  for (int step = 0; step <= kMaxLinkSteps; ++step) {
    struct stat status;
    if (::lstat(target->c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
      return true;  // a missing file is created where the link points
    std::vector<char> text(static_cast<std::size_t>(status.st_size) + 256);
    const ssize_t length =
        ::readlink(target->c_str(), text.data(), text.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) >= text.size()) {
      errno = ENAMETOOLONG;  // the link grew while it was read
      return false;
    }
    const std::string link(text.data(), static_cast<std::size_t>(length));
    *target = link.starts_with('/') ? link : directoryPartOf(*target) + link;
  }
  errno = ELOOP;
  return false;
}

// Writes contents to the open file in chunks. False with errno set.
bool writeAll(FileStream* file, std::string_view contents) {
  for (std::size_t done = 0; done < contents.size();) {
    std::size_t count = std::min(kWriteChunkBytes, contents.size() - done);
    if (file->write(contents.data() + done, count) !=
        static_cast<ssize_t>(count)) {
      if (errno == 0) errno = EIO;
      return false;
    }
    done += count;
  }
  return true;
}

}  // namespace

bool replaceFile(const std::string& givenPath, std::string_view contents,
                 FileReplaceOptions options) {
  return replaceFileWith(
      givenPath,
      [contents](FileStream* file) { return writeAll(file, contents); },
      options);
}

bool replaceFileWith(const std::string& givenPath,
                     const std::function<bool(FileStream* file)>& writeContents,
                     FileReplaceOptions options) {
  std::string path = givenPath;
  if (options.followsLinks && !finalTarget(givenPath, &path)) return false;
  TempFileName temp;
  if (!temp.create(path)) return false;
  FileStream file;
  if (!file.open(temp.name().c_str(), FileStream::kWrite, options.isBinary,
                 true))
    return false;
  // The new file keeps the permissions of the one it replaces, also those
  // that forbid writing it: they are set once the file is open for writing.
  struct stat old;
  if (::stat(path.c_str(), &old) == 0)
    (void)::chmod(temp.name().c_str(), old.st_mode & 07777);  // 0600 stays
  if (!writeContents(&file) || !file.sync()) return false;
  file.close();
  if (options.keepsOld) makeBackup(path, givenPath + ".old");
  if (::rename(temp.name().c_str(), path.c_str()) != 0) return false;
  temp.release();
  // The new contents are on disk already; the entry follows at the latest
  // with the next sync of the file system.
  (void)syncDirectoryOf(path);
  return true;
}

bool syncPath(const std::string& path, bool isDirectory) {
  int flags = O_RDONLY | O_CLOEXEC | (isDirectory ? O_DIRECTORY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

bool syncDirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  return syncPath(directory, true);
}
