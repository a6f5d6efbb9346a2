/*
 * Makes the reply files of a directory restorable by copying them aside. begin() records the names
 * it finds and has keep() copy the regular files into a backup directory. After that, commit()
 * deletes the copies, or rollback() removes names that appeared since and renames the copies back.
 * isActive_ marks the time between, in which destruction rolls back.
 */
#include "tools/replyadd/directory_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "tools/replyadd/input_copy.h"
#include "tools/replyadd/reply_files.h"

namespace {

// The names in directory that isReplyFileName accepts; the hidden backup
// directory is never among them.
std::vector<std::string> replyFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()),
                                          ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    if (isReplyFileName(entry->d_name)) names.push_back(entry->d_name);
  }
  return names;
}

bool copyFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.isOpen()) return false;
  struct stat info;
  if (::fstat(in.get(), &info) != 0) return false;
  UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.isOpen()) return false;
  (void)::fchmod(out.get(), info.st_mode & 07777);  // restored as it was
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // Closing by hand lets an error reported only by close count as a failed copy; release() keeps
    // the destructor from closing the descriptor again.
    if (got == 0) return ::close(out.release()) == 0;
    if (!writeAll(out.get(), chunk.data(), static_cast<std::size_t>(got)))
      return false;
  }
}

}  // namespace

DirectoryJournal::DirectoryJournal(std::string directory)
    : directory_(std::move(directory)) {}

DirectoryJournal::~DirectoryJournal() {
  if (isActive_) rollback();
}

bool DirectoryJournal::begin() {
  before_.clear();
  kept_.clear();
  for (const std::string& name : replyFilesIn(directory_)) {
    before_.insert(name);
    struct stat info;
    // Such a name stays in before_ but not in kept_, so rollback() neither removes nor replaces
    // it.
    if (::lstat((directory_ + "/" + name).c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode))
      continue;  // only regular files are read, written or replaced
    if (!keep(name)) {
      const int error = errno;
      dropBackup();
      errno = error;
      return false;
    }
  }
  isActive_ = true;
  return true;
}

bool DirectoryJournal::keep(const std::string& name) {
  if (backup_.empty()) {
    std::string pattern = directory_ + "/.replyadd-XXXXXX";
    // mkdtemp writes the real name over the X's in pattern. The directory lies inside directory_,
    // so rollback() can move files back with a plain rename.
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    backup_ = pattern;
  }
  const std::string from = directory_ + "/" + name;
  const std::string to = backup_ + "/" + name;
  // A copy, not a hard link: the run appends to a message file in place.
  if (!copyFile(from, to)) {
    // The unlink of the partial copy may change errno, and begin() reports the copy's error.
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
    return false;
  }
  kept_.push_back(name);
  return true;
}

void DirectoryJournal::rollback() {
  isActive_ = false;
  for (const std::string& name : replyFilesIn(directory_)) {
    if (before_.count(name) == 0) ::unlink((directory_ + "/" + name).c_str());
  }
  for (const std::string& name : kept_) {
    (void)::rename((backup_ + "/" + name).c_str(),
                   (directory_ + "/" + name).c_str());
  }
  // Renamed copies have left the backup. One whose rename failed is no longer listed, so
  // dropBackup() does not delete it, and rmdir refuses the directory that still holds it.
  kept_.clear();
  dropBackup();
}

void DirectoryJournal::commit() {
  isActive_ = false;
  dropBackup();
}

void DirectoryJournal::dropBackup() {
  if (backup_.empty()) return;
  for (const std::string& name : kept_)
    ::unlink((backup_ + "/" + name).c_str());
  kept_.clear();
  ::rmdir(backup_.c_str());
  backup_.clear();
}
