#include "driver/password_command.h"

// The command runs through posix_spawnp with its standard output on a
// pipe. kelpie blocks its termination signals and ignores SIGPIPE; the
// command gets an empty signal mask and the default actions, as a shell
// would start it.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "base/unique_fd.h"

extern char** environ;

namespace {

// Appends what %<c> stands for; false for a letter that stands for nothing.
bool appendValue(char c, const PasswordRequest& request, std::string* word) {
  switch (c) {
    case 'h':
      *word += request.host;
      return true;
    case 'u':
      *word += request.user;
      return true;
    case 's':
      *word += request.protocol;
      return true;
    case '%':
      *word += '%';
      return true;
    default:
      return false;
  }
}

// If command[*i] is "%" and names a value with the next character, appends
// the value, moves *i onto that character and returns true.
bool appendPercentValue(std::string_view command, std::size_t* i,
                        const PasswordRequest& request, std::string* word) {
  if (command[*i] != '%' || *i + 1 >= command.size() ||
      !appendValue(command[*i + 1], request, word))
    return false;
  ++*i;
  return true;
}

// Appends the text of the "..." that opens at command[*i], where \" is "
// and \\ is \, and "%h" and the others are their values. Leaves *i on the
// closing quote; false when there is none.
bool appendDoubleQuoted(std::string_view command, std::size_t* i,
                        const PasswordRequest& request, std::string* word) {
  for (++*i; *i < command.size() && command[*i] != '"'; ++*i) {
    const bool isEscape = command[*i] == '\\' && *i + 1 < command.size() &&
                          (command[*i + 1] == '"' || command[*i + 1] == '\\');
    if (isEscape) {
      *word += command[++*i];
    } else if (!appendPercentValue(command, i, request, word)) {
      *word += command[*i];
    }
  }
  return *i < command.size();
}

// Owns the spawn attributes and file actions.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard output to outFd, which is then closed in the child; signals
  // as a shell starts a program.
  void prepare(int outFd) {
    ::posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    ::posix_spawn_file_actions_addclose(&actions_, outFd);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setflags(&attributes_,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// The environment of the command: ours and the request's values.
std::vector<std::string> commandEnvironment(const PasswordRequest& request) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("KELPIE_HOST=") || text.starts_with("KELPIE_USER=") ||
        text.starts_with("KELPIE_PROTOCOL="))
      continue;
    variables.emplace_back(text);
  }
  variables.push_back("KELPIE_HOST=" + request.host);
  variables.push_back("KELPIE_USER=" + request.user);
  variables.push_back("KELPIE_PROTOCOL=" + request.protocol);
  return variables;
}

std::vector<char*> pointersTo(std::vector<std::string>* texts) {
  std::vector<char*> pointers;
  for (std::string& text : *texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads fd to its end; keeps at most kMaxPasswordOutputBytes of it.
std::string readOutput(int fd) {
  std::string output;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t room = kMaxPasswordOutputBytes - output.size();
    output.append(chunk, std::min(room, static_cast<std::size_t>(got)));
  }
  return output;
}

// The status the command ended with: its exit code, or 128 plus the
// signal that ended it.
int endStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

std::optional<std::vector<std::string>> passwordCommandWords(
    std::string_view command, const PasswordRequest& request) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const std::size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word += command.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      if (!appendDoubleQuoted(command, &i, request, &word)) return std::nullopt;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else if (!appendPercentValue(command, &i, request, &word)) {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

std::optional<std::string> runPasswordCommand(
    const std::vector<std::string>& words, const PasswordRequest& request,
    std::string* failure) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *failure = "cannot be started: " + systemErrorText(errno);
    return std::nullopt;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnSetup setup;
  setup.prepare(writeEnd.get());
  std::vector<std::string> args = words;
  std::vector<std::string> variables = commandEnvironment(request);
  std::vector<char*> argv = pointersTo(&args);
  std::vector<char*> envp = pointersTo(&variables);
  pid_t pid = 0;
  const int error =
      ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attributes(),
                     argv.data(), envp.data());
  writeEnd.reset();  // the reads below end when the command's copy closes
  if (error != 0) {
    *failure = "cannot be started: " + systemErrorText(error);
    return std::nullopt;
  }
  const std::string output = readOutput(readEnd.get());
  readEnd.reset();
  const int status = endStatus(pid);
  if (status != 0) {
    *failure = formatString("failed with status %d", status);
    return std::nullopt;
  }
  std::string line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) {
    *failure = "gave no password";
    return std::nullopt;
  }
  return line;
}
