#include "driver/netrc.h"

// How it works: the file is read whole (it is small) after its mode was
// checked on the open descriptor, so the file checked is the file read.
// The tokenizer hands out one token at a time; the lookup walks the
// entries in order and keeps the first one that fits.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/program.h"

namespace {

// A netrc larger than this is no netrc; it is refused like an unreadable
// one.
constexpr off_t kMaxNetrcBytes = 1 << 20;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// Splits a netrc's text into tokens.
class NetrcTokens {
 public:
  explicit NetrcTokens(std::string_view text) : text_(text) {}

  // The next token, or nullopt at the end.
  std::optional<std::string> next() {
    skipBlanksAndComments();
    if (at_ >= text_.size()) return std::nullopt;
    if (text_[at_] == '"') return quoted();
    std::string token;
    while (at_ < text_.size() && !isBlank(text_[at_])) token += text_[at_++];
    return token;
  }

  // Skips a macro definition: everything up to the next empty line.
  void skipMacro() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;  // the name line
    while (at_ < text_.size()) {
      const std::size_t end = text_.find('\n', at_ + 1);
      if (end == std::string_view::npos) {
        at_ = text_.size();
        return;
      }
      const std::string_view line = text_.substr(at_ + 1, end - at_ - 1);
      at_ = end;
      if (line.empty() || line == "\r") return;
    }
  }

 private:
  void skipBlanksAndComments() {
    for (;;) {
      while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
      if (at_ >= text_.size() || text_[at_] != '#' || !isAtLineStart()) return;
      while (at_ < text_.size() && text_[at_] != '\n') ++at_;
    }
  }

  // True if only blanks stand between the line's start and at_.
  bool isAtLineStart() const {
    for (std::size_t i = at_; i > 0; --i) {
      const char c = text_[i - 1];
      if (c == '\n') return true;
      if (c != ' ' && c != '\t') return false;
    }
    return true;
  }

  std::string quoted() {
    std::string token;
    ++at_;  // the opening quote
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\' && at_ < text_.size()) {
        c = text_[at_++];
        if (c == 'n') c = '\n';
        if (c == 'r') c = '\r';
        if (c == 't') c = '\t';
      }
      token += c;
    }
    if (at_ < text_.size()) ++at_;  // the closing quote
    return token;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct ParsedEntry {
  bool isDefault = false;
  std::string machine;
  NetrcEntry entry;
};

std::vector<ParsedEntry> parseEntries(std::string_view text) {
  std::vector<ParsedEntry> entries;
  NetrcTokens tokens(text);
  while (std::optional<std::string> token = tokens.next()) {
    if (*token == "machine" || *token == "default") {
      ParsedEntry parsed;
      parsed.isDefault = *token == "default";
      if (!parsed.isDefault) parsed.machine = tokens.next().value_or("");
      entries.push_back(std::move(parsed));
    } else if (*token == "macdef") {
      tokens.skipMacro();
    } else if (entries.empty()) {
      continue;  // a token outside any entry
    } else if (*token == "login") {
      entries.back().entry.login = tokens.next().value_or("");
    } else if (*token == "password") {
      entries.back().entry.password = tokens.next().value_or("");
    } else if (*token == "account") {
      (void)tokens.next();  // not used by any protocol here
    }
  }
  return entries;
}

bool fits(const ParsedEntry& parsed, const std::optional<std::string>& user) {
  return !user || !parsed.entry.login || *parsed.entry.login == *user;
}

// Reads the netrc at path into *text. Returns nullopt on success; else the
// message to log, or "" for a missing file that is no error.
// *refusedMode is set when the file is refused for its mode.
std::optional<std::string> readNetrc(const std::string& path, bool isNamed,
                                     std::string* text,
                                     std::optional<unsigned>* refusedMode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && !isNamed) return std::string();
    return formatString("%s: cannot read netrc file %s: %s\n", programName(),
                        path.c_str(), systemErrorText(errno).c_str());
  }
  struct stat status {};
  std::optional<std::string> message;
  if (::fstat(fd, &status) != 0) {
    message = formatString("%s: cannot read netrc file %s: %s\n", programName(),
                           path.c_str(), systemErrorText(errno).c_str());
  } else if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *refusedMode = static_cast<unsigned>(status.st_mode & 07777);
    message = formatString(
        "%s: netrc file %s may be read or changed by others (mode %04o); "
        "not used\n",
        programName(), path.c_str(),
        static_cast<unsigned>(status.st_mode & 07777));
  } else if (status.st_size > kMaxNetrcBytes) {
    message = formatString("%s: netrc file %s is too large; not used\n",
                           programName(), path.c_str());
  }
  if (!message) {
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
      text->append(chunk, static_cast<std::size_t>(got));
    if (got < 0) {
      message =
          formatString("%s: cannot read netrc file %s: %s\n", programName(),
                       path.c_str(), systemErrorText(errno).c_str());
    }
  }
  ::close(fd);
  return message;
}

void fillFrom(std::string_view text, ServerUrl* url) {
  std::optional<NetrcEntry> entry = findNetrcEntry(text, *url->host, url->user);
  if (!entry) return;
  if (!url->user && entry->login) url->user = entry->login;
  if (entry->password) url->password = entry->password;
}

}  // namespace

bool needsNetrc(const ServerUrl& url, bool needsUser) {
  return url.host && !url.password && (!needsUser || url.user);
}

std::optional<NetrcEntry> findNetrcEntry(
    std::string_view text, std::string_view host,
    const std::optional<std::string>& user) {
  const std::vector<ParsedEntry> entries = parseEntries(text);
  for (const ParsedEntry& parsed : entries) {
    if (!parsed.isDefault && equalsIgnoringAsciiCase(parsed.machine, host) &&
        fits(parsed, user))
      return parsed.entry;
  }
  for (const ParsedEntry& parsed : entries) {
    if (parsed.isDefault && fits(parsed, user)) return parsed.entry;
  }
  return std::nullopt;
}

std::optional<std::string> applyNetrc(const NetrcSource& source,
                                      RunOptions* options,
                                      std::optional<NetrcRefusal>* refusal) {
  std::optional<NetrcRefusal> ignored;
  if (refusal == nullptr) refusal = &ignored;
  *refusal = std::nullopt;
  // A token login needs a user name, so the netrc may give the gateway's.
  std::vector<std::pair<ServerUrl*, bool>> urls = {
      {&options->pop3, false},
      {&options->smtp, !options->smtp.bearer.has_value()}};
  for (int i = 0; i < options->nntpCount; ++i)
    urls.push_back({&options->nntp[i], false});
  bool isNeeded = false;
  for (const auto& [url, needsUser] : urls)
    isNeeded = isNeeded || needsNetrc(*url, needsUser);
  const bool isNamed = source.netrc && !source.netrc->empty();
  if (!isNeeded || (!isNamed && !source.home)) return std::nullopt;
  const std::string path = isNamed ? *source.netrc : *source.home + "/.netrc";
  std::string text;
  std::optional<unsigned> refusedMode;
  if (std::optional<std::string> message =
          readNetrc(path, isNamed, &text, &refusedMode)) {
    if (refusedMode) *refusal = NetrcRefusal{path, *refusedMode};
    return message->empty() ? std::nullopt : message;
  }
  for (const auto& [url, needsUser] : urls) {
    if (needsNetrc(*url, needsUser)) fillFrom(text, url);
  }
  return std::nullopt;
}
