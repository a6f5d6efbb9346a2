/*
 * Recognizes reply files by name and lists the message files of a directory, using the same name
 * test for both.
 */
#include "tools/replyadd/reply_files.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

bool isMsgFileName(std::string_view name) {
  constexpr std::string_view kExtension = ".msg";
  // The length check comes first, so that an empty name is not indexed and the subtraction below
  // cannot wrap.
  if (name.size() < kExtension.size() || name[0] == '.') return false;
  std::string tail(name.substr(name.size() - kExtension.size()));
  return ::strcasecmp(tail.c_str(), ".msg") == 0;
}

bool isReplyFileName(std::string_view name) {
  return ::strcasecmp(std::string(name).c_str(), "replies") == 0 ||
         isMsgFileName(name);
}

std::vector<std::string> msgFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()),
                                          ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    if (!isMsgFileName(entry->d_name)) continue;
    struct stat info;
    const std::string path = directory + "/" + entry->d_name;
    // stat follows symbolic links, so a link to a regular file is listed; a directory named
    // "x.msg" is not.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      names.push_back(entry->d_name);
  }
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  return names;
}
