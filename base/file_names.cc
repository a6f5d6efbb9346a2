/*
 * Maps a requested path to the spelling found on disk, scanning the directory only when the exact
 * path is missing, and separately checks single name components.
 */
#include "base/file_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "base/ascii.h"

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
