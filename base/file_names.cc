#include "base/file_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/ascii.h"
#include "base/format.h"
#include "base/unique_fd.h"

std::string resolveFileName(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  if (::lstat(path.c_str(), &info) == 0) return path;
  std::size_t slash = path.rfind('/');
  // Keeps the slash: "/x" splits into "/" and "x".
  std::string directory =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty()) return path;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()),
                                          ::closedir);
  if (!dir) return path;
  std::string found;
  int matches = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    if (!equalsIgnoringAsciiCase(entry->d_name, leaf)) continue;
    found = entry->d_name;
    ++matches;
  }
  // Two entries that differ only in case: neither is "the" file.
  if (matches != 1) return path;
  return slash == std::string::npos ? found : directory + found;
}

bool isSafeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set.
  return name.find_first_of(std::string_view("/\\\0", 3)) ==
         std::string_view::npos;
}

namespace {

// The errno for an open of path that failed with error: a link or a file
// that is not regular is named as such (O_NOFOLLOW gives ELOOP for a link,
// O_NONBLOCK gives ENXIO for a FIFO nobody reads).
int classifyOpenError(const std::string& path, int error) {
  if (error != ELOOP && error != ENXIO && error != EWOULDBLOCK) return error;
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return error;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return kNotRegularFile;
  return error;
}

}  // namespace

int openPacketFile(const std::string& path, int flags, PacketOpen how) {
  // O_NONBLOCK: opening a FIFO must not wait for its other end.
  const int base = flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  bool needsEmptying = false;
  if (how != PacketOpen::Existing) {
    fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
    needsEmptying =
        fd < 0 && errno == EEXIST && how == PacketOpen::CreateOrEmpty;
  }
  if (fd < 0 && (how == PacketOpen::Existing || errno == EEXIST))
    fd = ::open(path.c_str(), base);
  if (fd < 0) {
    errno = classifyOpenError(path, errno);
    return -1;
  }
  UniqueFd file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : kNotRegularFile;
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
  if (needsEmptying && ::ftruncate(fd, 0) != 0) return -1;
  return file.release();
}

std::string packetFileErrorText(int error) {
  if (error == ELOOP) return "a symbolic link, not followed";
  if (error == kNotRegularFile) return "not a regular file";
  return systemErrorText(error);
}

bool truncatePacketFile(const std::string& path, long length) {
  UniqueFd file(openPacketFile(path, O_WRONLY, PacketOpen::Existing));
  if (!file.isOpen()) return false;
  return ::ftruncate(file.get(), length) == 0;
}
