#include "tools/replyadd/entry_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "base/format.h"
#include "base/unique_fd.h"
#include "tools/replyadd/input_copy.h"

namespace {

// Opens path for appending, runs write on its descriptor, and on failure
// cuts the file back to its old length, or removes it if it was new.
AppendStatus appendWith(const std::string& path,
                        const std::function<bool(int)>& write) {
  struct stat before;
  const bool existed = ::stat(path.c_str(), &before) == 0;
  UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file.isOpen()) return AppendStatus::CannotOpen;
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return AppendStatus::CannotOpen;
  bool written = write(file.get());
  if (written) {
    // close reports a write that the file system took back (NFS, quotas).
    written = ::close(file.release()) == 0;
  }
  if (written) return AppendStatus::Ok;
  const int error = errno;
  file.reset();
  if (existed) {
    (void)!::truncate(path.c_str(), opened.st_size);  // best effort
  } else {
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
