#include "tools/replyadd/replyadd_run.h"

// The steps follow each other as the user sees them in verbose mode. Nothing
// in the packet directory changes before the lock is held. The packet is
// unpacked into a private work directory beside it, and only the archive's
// own members and the file written are packed back: the packet directory
// itself (an incoming packet, the reader's own REPLIES) is never touched,
// and the archive changes only when zip succeeds. The termination signals
// are held back until then, so that the work directory goes with any end
// of the run. unzip and zip still get those signals.

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/console.h"
#include "base/file_names.h"
#include "base/file_stream.h"
#include "tools/replyadd/entry_writer.h"
#include "tools/replyadd/input_copy.h"
#include "tools/replyadd/packet_access.h"
#include "tools/replyadd/packet_archive.h"
#include "tools/replyadd/packet_path.h"
#include "tools/replyadd/reply_target.h"
#include "tools/replyadd/replyadd_options.h"
#include "tools/replyadd/work_directory.h"
#include "tools/replyadd/yarn_config.h"

namespace {

// The current directory as a message shows it.
constexpr std::size_t kMaxShownDirectoryChars = 259;

// Where the run stands once its settings are complete.
struct RunSettings {
  std::string name;  // the name used in messages
  // Starts as the command line gave it; findSettings then fills in the lock file and the packet
  // where they were left empty, so later steps read complete values here.
  ReplyaddOptions options;
  std::string packetPath;  // as given, for messages
  PacketPath split;
  // The packet's directory as an absolute path, valid after the change
  // into it.
  std::string directory;
  // Differs in purpose from packetPath: this one is tested for existence and handed to the archive
  // programs after the directory change, while messages show the path the user gave.
  std::string operand;  // the packet as unzip and zip reach it
  ArchiveTools tools;
};

// Blocks the termination signals for its lifetime; a signal that arrived
// meanwhile takes effect when it ends.
class TerminationHold {
 public:
  // Blocking does not discard a signal: it stays pending in the kernel, which is what lets
  // isPending see it. The old mask goes into previous_ for the destructor.
  TerminationHold() {
    sigset_t set = signals();
    (void)::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  // Restores the saved mask instead of unblocking the four signals, so one that the caller had
  // already blocked stays blocked. A pending signal may end the process right here, so whatever
  // must be finished first has to be done before this runs.
  ~TerminationHold() { (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  // Gives a meaningful answer only while a hold exists, since an unblocked signal is delivered and
  // does not remain pending. If the pending set cannot be read, the answer is no and the work goes
  // on.
  static bool isPending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (int signal : kSignals) {
      if (sigismember(&pending, signal) == 1) return true;
    }
    return false;
  }

 private:
  // The one list behind both the blocking and the pending check; a signal added here is covered by
  // both.
  static constexpr int kSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    return set;
  }
  sigset_t previous_;
};

// Has the shape of a callback: the wait for the lock and the archive runs both receive it for
// their output. A failed write is ignored and does not end the run.
void print(const std::string& text) { (void)writeStringToDescriptor(text, 1); }

void sleepSeconds(int seconds) {
  struct timespec left = {seconds, 0};
  // nanosleep stores the unslept rest in left when a signal handler interrupts it, so the loop
  // continues with the remainder. Interrupted after 2 of 5 seconds, it sleeps about 3 more, not 5.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Any failure of stat counts as absent, and a symbolic link is judged by its target.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Step 1 and 2: the command line. Returns the exit code when the run ends
// here.
std::optional<int> readCommandLine(const std::vector<std::string>& args,
                                   RunSettings* run) {
  // An empty args has no first word, so the name is then derived from an empty string instead of
  // reading past the end.
  run->name = replyaddName(args.empty() ? "" : args[0]);
  ReplyaddCommandLine line = readReplyaddCommandLine(args, run->name);
  // Points into run->name and is valid only while that string stays unchanged; the steps below use
  // the same shorthand.
  const char* name = run->name.c_str();
  switch (line.verdict) {
    case CommandLineVerdict::Run:
      run->options = std::move(line.options);
      return std::nullopt;
    // A request for the usage text and a malformed option share this verdict; only the latter
    // brings a diagnostic. Both go on to the usage text and exit code 1.
    case CommandLineVerdict::Usage:
      if (!line.diagnostic.empty())
        (void)writeStringToDescriptor(line.diagnostic, 2);
      break;
    case CommandLineVerdict::TooManyArgs:
      printToConsole("\n%s: too many args\n", name);
      break;
  }
  print(replyaddUsage(run->name));
  return 1;
}

// Opens the input: the named file or standard input, in binary mode (the
// copy takes text-mode line ends itself, without a Ctrl-Z end mark).
bool openInput(const RunSettings& run, FileStream* input) {
  const char* name = run.name.c_str();
  const ReplyaddOptions& options = run.options;
  if (options.inputFile) {
    if (options.verbose)
      printToConsole("%s: input file %s\n", name, options.inputFile->c_str());
    if (input->open(options.inputFile->c_str(), FileStream::kRead, true, false))
      return true;
    printToConsole("%s: cannot open %s\n", name, options.inputFile->c_str());
    return false;
  }
  if (!input->open("/dev/stdin", FileStream::kRead, true, false)) {
    printToConsole("%s: cannot open %s\n", name, "standard input");
    return false;
  }
  // A reopened file starts at 0; standard input may stand further on.
  const off_t at = ::lseek(0, 0, SEEK_CUR);
  if (at > 0) (void)input->seek(static_cast<long>(at), SEEK_SET);
  return true;
}

// Steps 3 to 5: the lock file and the packet path.
bool findSettings(const ReplyaddEnvironment& env, RunSettings* run) {
  const char* name = run->name.c_str();
  ReplyaddOptions& options = run->options;
  // HOME serves only to locate the configuration file, so a packet named with -r makes it
  // unnecessary. This test must come before the use of *env.home below. The format prints the
  // variable as %HOME%.
  if (!env.home && options.replyPacket.empty()) {
    printToConsole("%s: %%%s%% or -r<file> required\n", name, "HOME");
    return false;
  }
  if (options.lockFile.empty()) {
    if (!env.yarn) {
      printToConsole("%s: %%%s%% or -l<file> required\n", name, "YARN");
      return false;
    }
    // With YARN set to /y this gives /y/history.pag. It is stored in the options because the wait
    // and its messages read the lock file from there.
    options.lockFile = *env.yarn + "/" + "history.pag";
  }
  if (options.verbose)
    printToConsole("%s: using %s as lockfile\n", name,
                   options.lockFile.c_str());
  // The configuration file is not even opened when the command line names the packet.
  if (options.replyPacket.empty()) {
    const std::string config = yarnConfigPath(*env.home);
    if (options.verbose)
      printToConsole("%s: using %s as yarn config file\n", name,
                     config.c_str());
    switch (readReplyPacketSetting(config, &options.replyPacket)) {
      case YarnConfigStatus::CannotOpen:
        printToConsole("%s: cannot open %s\n", name, config.c_str());
        return false;
      case YarnConfigStatus::NoEntry:
        printToConsole("%s: %s configuration in %s required\n", name,
                       kReplyPacketKey, config.c_str());
        return false;
      case YarnConfigStatus::Found:
        break;
    }
    if (options.verbose)
      printToConsole("%s: %s=%s\n", name, kReplyPacketKey,
                     options.replyPacket.c_str());
  }
  run->packetPath = options.replyPacket;
  if (options.verbose)
    printToConsole("%s: using %s as reply packet\n", name,
                   run->packetPath.c_str());
  return true;
}

// Steps 6 and 7: into the packet's directory; then the archive programs.
bool enterPacketDirectory(const ReplyaddEnvironment& env, RunSettings* run) {
  const char* name = run->name.c_str();
  const bool verbose = run->options.verbose;
  std::optional<PacketPath> split = splitPacketPath(run->packetPath);
  if (!split) {
    printToConsole("%s: ill definition of %s\n", name, kReplyPacketKey);
    return false;
  }
  run->split = *split;
  std::vector<char> cwd(4096);
  if (verbose) {
    // Copied into a string because the same buffer is filled again after the directory change. If
    // getcwd fails, an empty name is shown and the run continues.
    std::string shown = ::getcwd(cwd.data(), cwd.size()) ? cwd.data() : "";
    if (shown.size() > kMaxShownDirectoryChars)
      shown.resize(kMaxShownDirectoryChars);
    printToConsole("%s: directory of %s: %s\n", name, kReplyPacketKey,
                   split->directory.c_str());
    printToConsole("%s: current working dir %s\n", name, shown.c_str());
  }
  if (::chdir(split->directory.c_str()) != 0) {
    printToConsole("%s: cannot change to %s\n", name, split->directory.c_str());
    return false;
  }
  if (verbose)
    printToConsole("%s: directory changed to %s\n", name,
                   split->directory.c_str());
  // Has to follow chdir: it now yields the packet's directory in absolute form, with relative
  // parts resolved by the system.
  const char* here = ::getcwd(cwd.data(), cwd.size());
  run->operand = archiveOperand(run->packetPath, *split, here ? here : ".");
  // An absolute directory is kept as given. A relative one is replaced by what getcwd reported:
  // "mail" entered from /home/u becomes /home/u/mail. If getcwd failed, the given spelling is all
  // there is.
  run->directory = split->directory[0] == '/' || !here ? split->directory
                                                       : std::string(here);
  std::string missing;
  // Looking for the programs now reports a missing one before the input is copied or the lock
  // awaited.
  std::optional<ArchiveTools> tools =
      findArchiveTools(env.path ? env.path->c_str() : nullptr, &missing);
  if (!tools) {
    printToConsole("%s: cannot find %s in PATH\n", name, missing.c_str());
    return false;
  }
  run->tools = *tools;
  return true;
}

// Step 8: the whole input into the temporary copy.
bool copyInput(const ReplyaddEnvironment& env, const RunSettings& run,
               FileStream* input, InputCopy* copy) {
  const char* name = run.name.c_str();
  // An unset and an empty TMPDIR are treated alike: both lead to /tmp.
  const std::string directory =
      env.tmpDir && !env.tmpDir->empty() ? *env.tmpDir : "/tmp";
  if (!copy->create(directory)) {
    printToConsole("%s: cannot create a temporary file in %s: %s\n", name,
                   directory.c_str(), ::strerror(errno));
    return false;
  }
  if (run.options.verbose)
    printToConsole("%s: copying input to tmpfile\n", name);
  // The name is passed only in verbose mode; nullptr stands for a quiet copy.
  if (!copy->fill(input, run.options.verbose ? name : nullptr)) {
    printToConsole("%s: cannot copy input to tmpfile: %s\n", name,
                   ::strerror(errno));
    return false;
  }
  input->close();
  return true;
}

// Steps 9 to 11: the wait for the packet.
bool waitForPacket(const RunSettings& run, PacketLock* lock,
                   const std::function<void(int)>& sleep) {
  const char* name = run.name.c_str();
  const bool verbose = run.options.verbose;
  if (verbose)
    printToConsole("%s: waiting for access to %s\n", name,
                   run.packetPath.c_str());
  AccessRequest request{run.packetPath, run.options.lockFile, verbose};
  if (waitForAccess(request, lock, print, sleep) !=
      PacketLock::Attempt::Taken) {
    printToConsole("%s: cannot open %s: %s\n", name,
                   run.options.lockFile.c_str(), ::strerror(errno));
    return false;
  }
  if (verbose) {
    printToConsole("\r%79s\r", "");
    printToConsole("%s: got access, %s locked\n", name,
                   run.options.lockFile.c_str());
    printToConsole("%s: unzipping\n", name);
  }
  return true;
}

// Step 12: into the work directory; *members gets the archive's members.
bool unpack(const RunSettings& run, const ArchiveRun& archive,
            std::vector<std::string>* members) {
  const char* name = run.name.c_str();
  members->clear();
  if (!exists(run.operand)) {
    if (run.options.verbose)
      printToConsole("%s: no %s found (ok)\n", name, run.packetPath.c_str());
    return true;
  }
  std::string refusal;
  switch (unpackArchive(archive, members, &refusal)) {
    case UnpackResult::Unpacked:
      break;
    case UnpackResult::Failed:
      printToConsole("%s: cannot unzip %s\n", name, run.packetPath.c_str());
      return false;
    case UnpackResult::Refused:
      printToConsole("%s: refused %s: %s\n", name, run.packetPath.c_str(),
                     refusal.c_str());
      return false;
  }
  if (run.options.verbose)
    printToConsole("%s: %s unzipped\n", name, run.packetPath.c_str());
  return true;
}

// Steps 13 and 14: the target, from REPLIES or with a new REPLIES line, in
// the work directory; *written gets the names of the files written there.
std::optional<ReplyTarget> findTarget(const RunSettings& run,
                                      const WorkDirectory& work,
                                      std::vector<std::string>* written) {
  const char* name = run.name.c_str();
  const bool news = run.options.news;
  std::optional<ReplyTarget> target;
  FileStream replies;
  const std::string repliesPath = resolveFileName(work.file("replies"));
  if (replies.openPacketFile(repliesPath, FileStream::kRead, false,
                             PacketOpen::Existing))
    target = chooseReplyTarget(&replies, news);
  replies.close();
  if (target) {
    if (run.options.verbose)
      printToConsole("%s: fitting file is %s%s, type %c\n", name,
                     target->baseName.c_str(), ".msg", target->type);
    return target;
  }
  target = newReplyTarget(news, work.path());
  written->push_back(repliesPath.substr(work.path().size() + 1));
  switch (appendText(repliesPath, repliesLine(*target, news))) {
    case AppendStatus::Ok:
      break;
    case AppendStatus::CannotOpen:
      printToConsole("%s: cannot create %s\n", name, "replies");
      return std::nullopt;
    case AppendStatus::CannotWrite:
      printToConsole("%s: cannot write %s: %s\n", name, "replies",
                     ::strerror(errno));
      return std::nullopt;
  }
  if (run.options.verbose)
    printToConsole("%s: %s, type %c appended to %s\n", name,
                   target->baseName.c_str(), target->type, "replies");
  return target;
}

// Steps 15 and 16, in the work directory; *written gets the file's name.
bool appendMessage(const RunSettings& run, const WorkDirectory& work,
                   const ReplyTarget& target, const InputCopy& copy,
                   std::vector<std::string>* written) {
  const char* name = run.name.c_str();
  const std::string fileName = target.baseName + ".msg";
  if (run.options.verbose)
    printToConsole("%s: length of input=%ld\n", name,
                   static_cast<long>(copy.length()));
  const std::string path = resolveFileName(work.file(fileName));
  written->push_back(path.substr(work.path().size() + 1));
  switch (appendEntry(path, target.type, copy)) {
    case AppendStatus::Ok:
      break;
    case AppendStatus::CannotOpen:
      printToConsole("%s:  cannot append to %s\n", name, fileName.c_str());
      return false;
    case AppendStatus::CannotWrite:
      printToConsole("%s: cannot write %s: %s\n", name, fileName.c_str(),
                     ::strerror(errno));
      return false;
  }
  if (run.options.verbose)
    printToConsole("%s: input copied to %s%s\n", name, target.baseName.c_str(),
                   ".msg");
  return true;
}

// Step 17: the archive's members and the files written, nothing else.
bool pack(const RunSettings& run, const ArchiveRun& archive,
          const std::vector<std::string>& members) {
  const char* name = run.name.c_str();
  if (run.options.verbose) printToConsole("%s: zipping\n", name);
  if (!packArchive(archive, members)) {
    printToConsole("%s: cannot zip into %s\n", name, run.packetPath.c_str());
    return false;
  }
  if (run.options.verbose)
    printToConsole("%s: %s & %s zipped into %s\n", name, "replies", "*.msg",
                   run.packetPath.c_str());
  return true;
}

// Steps 12 to 17, with the packet directory put back on any failure.
bool updatePacket(const RunSettings& run, const InputCopy& copy,
                  const std::function<void(int)>& sleep) {
  TerminationHold hold;
  WorkDirectory work;
  if (!work.create(run.directory)) {
    printToConsole("%s: cannot create a work directory in %s: %s\n",
                   run.name.c_str(), run.directory.c_str(), ::strerror(errno));
    return false;
  }
  ArchiveRun archive;
  archive.tools = run.tools;
  archive.operand = run.operand;
  archive.shownPath = run.packetPath;
  archive.workDirectory = work.path();
  archive.verbose = run.options.verbose;
  archive.sleep = sleep;
  archive.print = print;
  archive.isStopRequested = TerminationHold::isPending;
  std::vector<std::string> members;
  if (!unpack(run, archive, &members)) return false;
  std::optional<ReplyTarget> target = findTarget(run, work, &members);
  return target && appendMessage(run, work, *target, copy, &members) &&
         pack(run, archive, members);
}

}  // namespace

ReplyaddEnvironment processEnvironment() {
  // Keeps unset apart from set but empty: only the former becomes nullopt. The value is copied, so
  // later changes to the environment do not reach it.
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = ::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // The order must match the fields of ReplyaddEnvironment; all four have the same type, so a swap
  // would still compile.
  return {variable("HOME"), variable("YARN"), variable("PATH"),
          variable("TMPDIR")};
}

// The input is opened before the directory change, so a relative input name refers to the
// directory the user started in. Copying it before the wait keeps slow input from holding up
// others with the lock taken. The lock object lives here, outside updatePacket, and so outlasts
// both the packing and a rollback. An optional from readCommandLine is tested for presence, not
// for its value.
int runReplyadd(const std::vector<std::string>& args,
                const ReplyaddEnvironment& env,
                const std::function<void(int seconds)>& sleep) {
  const std::function<void(int)> pause = sleep ? sleep : sleepSeconds;
  RunSettings run;
  if (std::optional<int> code = readCommandLine(args, &run)) return *code;
  FileStream input;
  if (!openInput(run, &input) || !findSettings(env, &run) ||
      !enterPacketDirectory(env, &run))
    return 1;
  InputCopy copy;
  if (!copyInput(env, run, &input, &copy)) return 1;
  PacketLock lock;
  if (!waitForPacket(run, &lock, pause)) return 1;
  return updatePacket(run, copy, pause) ? 0 : 1;
}
