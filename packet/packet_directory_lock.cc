/*
 * Guards a packet directory with a non-blocking exclusive flock on the directory's own descriptor,
 * which lasts while directory_ stays open. When the lock is refused, lock() takes the directory's
 * device and inode and has findFlockHolder() search the kernel's lock list for them. The process
 * id found and the resolved path are stored for inUseMessage(), which is therefore meant to be
 * called after a refusal. Failures to learn the holder only make that message less specific.
 */
#include "packet/packet_directory_lock.h"

// How the holder is found: /proc/locks lists every lock with its owner's
// process id and the locked file as "major:minor:inode" (the device numbers
// in hexadecimal), for example
//   "3: FLOCK  ADVISORY  WRITE 4711 00:2d:1311213 0 EOF"
// and a process waiting for it on a line with "->" after the number.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <vector>

#include "base/file_stream.h"
#include "base/format.h"
#include "base/program.h"

namespace {

// /proc/locks and a process's name are read up to this many bytes.
constexpr std::size_t kMaxProcTextBytes = 1 << 20;

// Returns an empty text when the file cannot be opened and whatever was read so far when a read
// fails, so callers treat empty as unknown.
std::string readProcText(const std::string& path) {
  FileStream file;
  std::string text;
  if (!file.open(path.c_str(), FileStream::kRead, true, false)) return text;
  char chunk[4096];
  // The limit is tested before each read, so the text can pass it by up to 4095 bytes.
  while (text.size() < kMaxProcTextBytes) {
    const ssize_t got = file.read(chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// The words are views into line, so the text behind it must outlive them.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    // Blanks at the end of the line leave an empty last word, which is dropped.
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// Accepts text only if all of it is one number that fits T: "2d" in base 16 gives 45, while "12x"
// in base 10 and an empty text fail.
template <typename T>
bool parseNumber(std::string_view text, int base, T* value) {
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Reads "major:minor:inode" (device numbers in hexadecimal).
bool parseFileId(std::string_view text, unsigned* major, unsigned* minor,
                 unsigned long* inode) {
  // If there is no colon, first + 1 wraps to 0 and the second search is harmless; both results are
  // checked before use.
  const std::size_t first = text.find(':');
  const std::size_t second = text.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos)
    return false;
  return parseNumber(text.substr(0, first), 16, major) &&
         parseNumber(text.substr(first + 1, second - first - 1), 16, minor) &&
         parseNumber(text.substr(second + 1), 10, inode);
}

}  // namespace

pid_t findFlockHolder(std::string_view procLocks, dev_t device, ino_t inode) {
  std::size_t start = 0;
  while (start < procLocks.size()) {
    std::size_t end = procLocks.find('\n', start);
    // The last line may lack its line feed; start then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = procLocks.size();
    const std::vector<std::string_view> words =
        wordsOf(procLocks.substr(start, end - start));
    start = end + 1;
    // "N:" "FLOCK" "ADVISORY" "WRITE" pid file ...; a waiter has "->".
    if (words.size() < 6 || words[1] != "FLOCK") continue;
    pid_t pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long fileInode = 0;
    // The example line above gives pid 4711, major 0, minor 45 and inode 1311213. A line that does
    // not parse is skipped rather than ending the search.
    if (!parseNumber(words[4], 10, &pid) ||
        !parseFileId(words[5], &major, &minor, &fileInode))
      continue;
    if (major == ::major(device) && minor == ::minor(device) &&
        fileInode == static_cast<unsigned long>(inode) && pid > 0)
      return pid;
  }
  return 0;
}

bool PacketDirectoryLock::lock(const std::string& directory) {
  char resolved[PATH_MAX];
  // A path that cannot be resolved, such as a missing directory, is shown as given.
  shownDirectory_ =
      ::realpath(directory.c_str(), resolved) != nullptr ? resolved : directory;
  holder_ = 0;
  directory_.reset(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_.isOpen()) return true;
  if (::flock(directory_.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return true;  // no locking here: unguarded
  struct stat info;
  // Asks the descriptor, not the path, so the identity is that of the very directory whose lock
  // was refused. The holder may have let go by now; holder_ then stays 0.
  if (::fstat(directory_.get(), &info) == 0)
    holder_ =
        findFlockHolder(readProcText("/proc/locks"), info.st_dev, info.st_ino);
  directory_.reset();
  return false;
}

std::string PacketDirectoryLock::inUseMessage() const {
  if (holder_ <= 0)
    return formatString("%s: the packet in %s is in use by another process\n",
                        programName(), shownDirectory_.c_str());
  // The process may have ended since lock() ran; the name is then empty and the message gives only
  // the number.
  std::string name =
      readProcText(formatString("/proc/%ld/comm", static_cast<long>(holder_)));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
    name.pop_back();
  if (name.empty())
    return formatString("%s: the packet in %s is in use by process %ld\n",
                        programName(), shownDirectory_.c_str(),
                        static_cast<long>(holder_));
  return formatString("%s: the packet in %s is in use by process %ld (%s)\n",
                      programName(), shownDirectory_.c_str(),
                      static_cast<long>(holder_), name.c_str());
}
