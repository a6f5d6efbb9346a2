/*
 * Unpacks and packs the reply archive by running the external unzip and zip programs.
 * findArchiveTools() locates both beforehand, and the functions after it build the argument lists
 * and repeat a failed command a limited number of times. Running, printing, pausing and the stop
 * request all go through ArchiveRun.
 */
#include "tools/replyadd/packet_archive.h"

#include "base/format.h"
#include "tools/replyadd/reply_files.h"

namespace {

std::string memberArgument(const std::string& name) {
  // A message file named "-x.msg" would be read as options, so it is passed as "./-x.msg".
  return !name.empty() && name[0] == '-' ? "./" + name : name;
}

}  // namespace

std::optional<ArchiveTools> findArchiveTools(const char* pathVariable,
                                             std::string* missing) {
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

std::vector<std::string> unzipArguments(const std::string& operand) {
  // -o overwrites existing files without asking, as a question would block the run.
  return {"unzip", "-oq", operand};
}

std::vector<std::string> zipArguments(const std::string& operand,
                                      const std::vector<std::string>& members) {
  // -m deletes the files once they are in the archive, and -0 stores them uncompressed.
  std::vector<std::string> args = {"zip", "-0mq", operand};
  for (const std::string& member : members)
    args.push_back(memberArgument(member));
  return args;
}

bool unpackArchive(const ArchiveRun& run) {
  const std::vector<std::string> args = unzipArguments(run.operand);
  for (int attempt = 1;; ++attempt) {
    if (run.run(run.tools.unzip, args).succeeded()) return true;
    if (run.verbose)
      run.print(
          formatString("\r%s %s failed", "unzip -oq", run.shownPath.c_str()));
    if (attempt == kUnzipAttempts || run.isStopRequested()) return false;
    run.sleep(4);
    if (run.verbose) run.print(formatString("\r%79s\r", ""));
    run.sleep(1);
    // Asked again because the request may have come during the pauses.
    if (run.isStopRequested()) return false;
  }
}

bool packArchive(const ArchiveRun& run, const std::string& repliesName) {
  // The names are relative, so the packet directory must be the working directory here.
  std::vector<std::string> members = msgFilesIn(".");
  members.push_back(repliesName);
  const std::vector<std::string> args = zipArguments(run.operand, members);
  for (int attempt = 1; attempt <= kZipAttempts; ++attempt) {
    if (run.run(run.tools.zip, args).succeeded()) return true;
    if (run.isStopRequested()) return false;
  }
  return false;
}
