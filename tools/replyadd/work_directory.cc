#include "tools/replyadd/work_directory.h"

#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace {

// Descriptors nftw may hold open while it walks.
constexpr int kWalkDescriptors = 16;

int removeEntry(const char* path, const struct stat*, int kind, FTW*) {
  if (kind == FTW_DP) {
    (void)::rmdir(path);  // what cannot go stays; nothing else to do
  } else {
    (void)::unlink(path);
  }
  return 0;
}

}  // namespace

WorkDirectory::~WorkDirectory() {
  if (path_.empty()) return;
  const int saved = errno;
  // Depth first, links removed as links, never followed.
  (void)::nftw(path_.c_str(), removeEntry, kWalkDescriptors,
               FTW_DEPTH | FTW_PHYS);
  errno = saved;
}

bool WorkDirectory::create(const std::string& parent) {
  std::string name = parent + "/.replyadd-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return false;
  path_ = name;
  return true;
}
