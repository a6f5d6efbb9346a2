#include "tools/replyadd/entry_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "base/file_names.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "tools/replyadd/input_copy.h"

namespace {

// Opens path for appending (a packet file: never through a link, only a
// regular file), runs write on its descriptor, and on failure cuts the file
// back to its old length, or removes it if it was new.
AppendStatus appendWith(const std::string& path,
                        const std::function<bool(int)>& write) {
  struct stat before;
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  UniqueFd file(
      openPacketFile(path, O_WRONLY | O_APPEND, PacketOpen::CreateOrKeep));
  if (!file.isOpen()) return AppendStatus::CannotOpen;
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return AppendStatus::CannotOpen;
  bool written = write(file.get());
  if (written) {
    // close reports a write that the file system took back (NFS, quotas).
    written = ::close(file.release()) == 0;
    if (written) return AppendStatus::Ok;
    const int error = errno;
    // Closed already: cut back through a fresh, link-free open.
    if (existed) {
      (void)truncatePacketFile(path, opened.st_size);  // best effort
    } else {
      ::unlink(path.c_str());
    }
    errno = error;
    return AppendStatus::CannotWrite;
  }
  const int error = errno;
  if (existed) {
    (void)!::ftruncate(file.get(), opened.st_size);  // best effort
    file.reset();
  } else {
    file.reset();
    ::unlink(path.c_str());
  }
  errno = error;
  return AppendStatus::CannotWrite;
}

}  // namespace

std::string entrySeparator(char type, std::int64_t length) {
  if (type == 'u')
    return formatString("#! rnews %ld\n", static_cast<long>(length));
  std::string field;
  appendFrameLength(&field, static_cast<std::uint32_t>(length));
  return field;
}

AppendStatus appendText(const std::string& path, std::string_view text) {
  return appendWith(
      path, [text](int fd) { return writeAll(fd, text.data(), text.size()); });
}

AppendStatus appendEntry(const std::string& path, char type,
                         const InputCopy& copy) {
  if (type != 'u' &&
      static_cast<std::uint64_t>(copy.length()) > kMaxFrameLength) {
    errno = EFBIG;
    return AppendStatus::CannotWrite;
  }
  const std::string separator = entrySeparator(type, copy.length());
  return appendWith(path, [&](int fd) {
    return writeAll(fd, separator.data(), separator.size()) && copy.copyTo(fd);
  });
}
