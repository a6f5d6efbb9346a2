/*
 * Lists, unpacks and repacks a zip file by running the external unzip and zip programs through the
 * runner held in ArchiveRun. Unpacking makes two unzip runs per attempt, one for the names and one
 * for the files, with a check after each; a bad member ends the work at once, while a failed run
 * starts the whole attempt again. Packing runs in the same work directory and takes its member
 * names from the caller. The helpers in the unnamed namespace return their refusal as text, and an
 * empty string means nothing was found against the archive.
 */
#include "tools/replyadd/packet_archive.h"

// The listing is checked before anything is unpacked, the unpacked
// directory after: unzip itself strips "../" and leading "/" (the member
// would land elsewhere than its name says) and recreates symbolic links,
// and neither may reach the reply files that are packed back.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/file_names.h"
#include "base/format.h"

namespace {

// Turns "-dash.msg" into "./-dash.msg"; other names, the empty one included, pass unchanged.
std::string memberArgument(const std::string& name) {
  return !name.empty() && name[0] == '-' ? "./" + name : name;
}

// The names of a "unzip -Z1" listing, one per line.
std::vector<std::string> listedNames(const std::string& listing) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // A final newline yields no empty name: for "a\nb\n" start reaches size() after "b" and the loop
  // ends. A last line without a newline is still taken.
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    names.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The refusal for the first name that leaves the work directory, or "".
std::string leavingName(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!isSafeFileName(name))
      return formatString("member %s leaves the directory", name.c_str());
  }
  return std::string();
}

// The refusal for the first entry of directory that is no regular file of
// names, or "".
std::string unpackedRefusal(const std::string& directory,
                            const std::vector<std::string>& names) {
  const std::set<std::string> listed(names.begin(), names.end());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()),
                                          ::closedir);
  // A directory that cannot be read is a refusal, not a failed attempt, so it is not retried.
  if (!dir) return formatString("cannot read %s", directory.c_str());
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    // lstat judges the entry itself; stat would follow a symbolic link and accept one that points
    // to a regular file.
    if (::lstat((directory + "/" + name).c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode))
      return formatString("member %s is not a regular file", name.c_str());
    // An entry missing from the listing was written under another name than the archive gave, so
    // it gets the same wording as a name that leaves the directory.
    if (listed.count(name) == 0)
      return formatString("member %s leaves the directory", name.c_str());
  }
  return std::string();
}

}  // namespace

std::optional<ArchiveTools> findArchiveTools(const char* pathVariable,
                                             std::string* missing) {
  // unzip is looked up first, so it is the name reported when both are missing; *missing is not
  // touched on success.
  std::optional<std::string> unzip = findInPath("unzip", pathVariable);
  if (!unzip) {
    *missing = "unzip";
    return std::nullopt;
  }
  std::optional<std::string> zip = findInPath("zip", pathVariable);
  if (!zip) {
    *missing = "zip";
    return std::nullopt;
  }
  return ArchiveTools{*unzip, *zip};
}

std::vector<std::string> listArguments(const std::string& operand) {
  // The first word is the program's own argv[0]; the path to execute is passed separately to the
  // runner.
  return {"unzip", "-Z1", operand};
}

std::vector<std::string> unzipArguments(const std::string& operand,
                                        const std::string& directory) {
  return {"unzip", "-oq", operand, "-d", directory};
}

std::vector<std::string> zipArguments(const std::string& operand,
                                      const std::vector<std::string>& members) {
  std::vector<std::string> args = {"zip", "-0mq", operand};
  for (const std::string& member : members)
    args.push_back(memberArgument(member));
  return args;
}

ChildStatus runArchiveProgram(const std::string& path,
                              const std::vector<std::string>& args,
                              const std::string& directory,
                              std::string* output) {
  ChildSetup setup;
  setup.fileCreationMask = 077;
  setup.workingDirectory = directory;
  if (output == nullptr) return runChild(path, args, setup);
  bool isCut = false;
  ChildStatus status =
      runChildForOutput(path, args, setup, kMaxListingBytes, output, &isCut);
  // A cut listing must not count as success, because the names past the limit would go unchecked.
  // Exit status 0 becomes 1; a status that already reports failure is kept.
  if (isCut) status.exitCode = status.exitCode == 0 ? 1 : status.exitCode;
  return status;
}

UnpackResult unpackArchive(const ArchiveRun& run,
                           std::vector<std::string>* members,
                           std::string* refusal) {
  members->clear();
  refusal->clear();
  // The loop has no condition of its own: each way out is a return, and the failure branch ends it
  // by the attempt count or a stop request.
  for (int attempt = 1;; ++attempt) {
    std::string listing;
    if (run.run(run.tools.unzip, listArguments(run.operand), "", &listing)
            .succeeded()) {
      *members = listedNames(listing);
      *refusal = leavingName(*members);
      if (!refusal->empty()) return UnpackResult::Refused;
      if (run.run(run.tools.unzip,
                  unzipArguments(run.operand, run.workDirectory), "", nullptr)
              .succeeded()) {
        *refusal = unpackedRefusal(run.workDirectory, *members);
        // On a refusal *members keeps the listed names, so the caller has to go by the result, not
        // by whether the list is empty.
        return refusal->empty() ? UnpackResult::Unpacked
                                : UnpackResult::Refused;
      }
    }
    // The listing may have succeeded before the extraction failed, so its names are dropped here.
    members->clear();
    if (run.verbose)
      run.print(
          formatString("\r%s %s failed", "unzip -oq", run.shownPath.c_str()));
    // Tested before the pauses, so the last failure returns without waiting and its message stays
    // on the screen.
    if (attempt == kUnzipAttempts || run.isStopRequested())
      return UnpackResult::Failed;
    // The message stands for 4 seconds, then 79 blanks between two carriage returns wipe it before
    // the last second.
    run.sleep(4);
    if (run.verbose) run.print(formatString("\r%79s\r", ""));
    run.sleep(1);
    if (run.isStopRequested()) return UnpackResult::Failed;
  }
}

bool packArchive(const ArchiveRun& run,
                 const std::vector<std::string>& members) {
  std::vector<std::string> once;
  for (const std::string& member : members) {
    // Names are compared byte for byte and the first occurrence keeps its place, so names
    // differing only in case both stay.
    if (std::find(once.begin(), once.end(), member) == once.end())
      once.push_back(member);
  }
  const std::vector<std::string> args = zipArguments(run.operand, once);
  for (int attempt = 1; attempt <= kZipAttempts; ++attempt) {
    if (run.run(run.tools.zip, args, run.workDirectory, nullptr).succeeded())
      return true;
    // Asked only after a failure, so zip is tried once even when a stop was already requested.
    if (run.isStopRequested()) return false;
  }
  return false;
}
