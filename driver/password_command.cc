#include "driver/password_command.h"

// The command runs as a child process of base/child_process.h with its
// standard output on a pipe. kelpie blocks its termination signals and
// ignores SIGPIPE; the child gets an empty signal mask and the default
// actions, as a shell would start it.

#include <errno.h>

#include <cstdlib>

#include "base/child_process.h"
#include "base/format.h"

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
  int error = 0;
  const std::optional<std::string> path =
      findInPath(words[0], std::getenv("PATH"), &error);
  if (!path) {
    *failure = "cannot be started: " + systemErrorText(error);
    return std::nullopt;
  }
  ChildSetup setup;
  setup.standardInput = 0;  // ours, as a shell would start it
  setup.environment = commandEnvironment(request);
  std::string output;
  const ChildStatus status =
      runChildForOutput(*path, words, setup, kMaxPasswordOutputBytes, &output);
  if (!status.started) {
    *failure = "cannot be started: " + systemErrorText(status.errorNumber);
    return std::nullopt;
  }
  if (!status.succeeded()) {
    *failure = formatString("failed with status %d", status.shellStatus());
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
