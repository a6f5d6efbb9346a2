#include "driver/command_line.h"

// How the command line is read: options first, with the POSIX getopt rules
// (grouped letters, attached or separate arguments, "--" and the first
// non-option word end the options; -c takes only an attached number), then
// every remaining word is a server URL. The scanner is our own rather than
// getopt(3): glibc's permutes arguments and keeps global state, and kelpie
// must treat an option after a URL as an ill URL.

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/console.h"
#include "base/option_scanner.h"
#include "base/program.h"
#include "run/run_control.h"

namespace {

// getopt's form: ":" after a letter with an argument, "::" after one whose
// argument is optional and must be attached.
constexpr std::string_view kOptionString = "?ac::DE:h:iK:k:MmN:nPQrsS:t:T:uxY";

int clampToInt(long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A kByte is 1000 bytes here. The product is clamped like strtoul clamps:
// a limit beyond the range is the largest one, and a negative one is 0,
// no limit (as -c takes a negative count as 0).
unsigned long packetLimitBytes(long kBytes) {
  constexpr unsigned long kBytesPerKByte = 1000;
  if (kBytes <= 0) return 0;
  const auto value = static_cast<unsigned long>(kBytes);
  if (value > ULONG_MAX / kBytesPerKByte) return ULONG_MAX;
  return value * kBytesPerKByte;
}

void setPaths(RunOptions* options) {
  options->newsrcPath = options->homeDirectory + "/newsrc";
  options->scorePath = options->homeDirectory + "/score";
}

CommandLineError usageError(std::optional<std::string> message) {
  return CommandLineError{std::string(), std::move(message)};
}

// Applies one option letter with its argument (nullopt if it has none).
std::optional<CommandLineError> applyOption(
    char letter, const std::optional<std::string>& argument,
    RunOptions* options) {
  const std::string value = argument.value_or(std::string());
  switch (letter) {
    case 'a':
      options->addNewGroups = true;
      break;
    case 'c': {
      options->mode = RunMode::CatchUp;
      long keep = argument ? readNumber(value) : kDefaultCatchUpKeep;
      options->catchUpKeep = keep < 0 ? 0 : clampToInt(keep);
      break;
    }
    case 'D':
      options->forceDelete = true;
      break;
    case 'E':
      options->recipientSuffix = value;
      break;
    case 'h':
      options->homeDirectory = value;
      setPaths(options);  // replaces any earlier -N or -K at once
      break;
    case 'K':
      options->scorePath = value;
      options->scorePathGiven = true;
      break;
    case 'k':
      options->maxPacketBytes = packetLimitBytes(readNumber(value));
      break;
    case 'M':
      options->statusMail = true;
      break;
    case 'm':
      options->getMail = false;
      break;
    case 'N':
      options->newsrcPath = value;
      break;
    case 'n':
      options->getNews = false;
      break;
    case 'P':
      // Twice: news compression also under TLS, which the user must ask
      // for knowingly (compressed sizes can give secrets away).
      if (options->pipelining) options->compressOverTls = true;
      options->pipelining = true;
      break;
    case 'Q':
      options->mode = RunMode::Query;
      break;
    case 'r':
      options->readOnly = true;
      break;
    case 's':
      options->mode = RunMode::Send;
      break;
    case 'S':
      options->strategy = clampToInt(readNumber(value));
      break;
    case 't': {
      const long threads = readNumber(value);
      if (threads < 1 || threads > kMaxThreads)
        return usageError(formatString("ill num of threads %s", value.c_str()));
      options->threads = static_cast<int>(threads);
      break;
    }
    case 'T':
      options->throughputLimit = readNumber(value);
      break;
    case 'u':
      options->getNews = true;
      options->summary = true;
      break;
    case 'x':
      options->processXref = false;
      break;
    case 'Y':
      options->useApop = false;
      break;
    default:  // '?' and 'i'
      return usageError(std::nullopt);
  }
  return std::nullopt;
}

// Applies the options of args from index 1 on. On success *next is the
// index of the first argument after them.
std::optional<CommandLineError> applyOptions(
    const std::vector<std::string>& args, RunOptions* options,
    std::size_t* next) {
  OptionScanner scanner(args, kOptionString, options->programName);
  for (;;) {
    switch (scanner.next()) {
      case OptionScanner::Step::End:
        *next = scanner.operandIndex();
        return std::nullopt;
      case OptionScanner::Step::Error:
        return CommandLineError{scanner.diagnostic(), std::nullopt};
      case OptionScanner::Step::Option:
        if (auto error =
                applyOption(scanner.letter(), scanner.argument(), options)) {
          return error;
        }
        break;
    }
  }
}

// True if word begins with scheme (letter case ignored) and "://".
bool hasScheme(const std::string& word, std::string_view scheme) {
  return startsWithIgnoringAsciiCase(word, scheme) &&
         word.compare(scheme.size(), 3, "://") == 0;
}

// The URL schemes: the plain four-letter ones, their TLS forms, and news
// over STARTTLS (a scheme of its own rather than a ";" parameter, which a
// shell would take as the end of the command, leaving a plain URL).
enum class Scheme { Smtp, Pop3, Nntp };
struct SchemeName {
  std::string_view name;
  Scheme scheme;
  bool isTls;
  bool isStartTls = false;
};
constexpr SchemeName kSchemes[] = {
    {"smtp", Scheme::Smtp, false},
    {"pop3", Scheme::Pop3, false},
    {"nntp", Scheme::Nntp, false},
    {"smtps", Scheme::Smtp, true},
    {"pop3s", Scheme::Pop3, true},
    {"nntps", Scheme::Nntp, true},
    {"nntp+starttls", Scheme::Nntp, false, true},
};

// The scheme word begins with, or nullptr if it is no URL.
const SchemeName* findScheme(const std::string& word) {
  for (const SchemeName& s : kSchemes) {
    if (hasScheme(word, s.name)) return &s;
  }
  return nullptr;
}

// Parses rest into *url, which a TLS scheme marks as TLS. A repeated smtp
// or pop3 URL keeps what it does not give, except the scheme: the last
// URL's scheme says whether TLS is used.
bool parseUrlWithScheme(std::string_view rest, bool isTls, ServerUrl* url) {
  if (!parseServerUrl(rest, url)) return false;
  url->isTls = isTls;
  return true;
}

std::optional<CommandLineError> applyUrl(const std::string& word,
                                         RunOptions* options) {
  const auto ill = [&word] {
    return usageError(formatString("ill URL %s", maskedPassword(word).c_str()));
  };
  const SchemeName* scheme = findScheme(word);
  if (scheme == nullptr) return ill();
  const std::string_view rest =
      std::string_view(word).substr(scheme->name.size() + 3);
  switch (scheme->scheme) {
    case Scheme::Smtp:
      if (!parseUrlWithScheme(rest, scheme->isTls, &options->smtp))
        return ill();
      break;
    case Scheme::Pop3:
      if (!parseUrlWithScheme(rest, scheme->isTls, &options->pop3))
        return ill();
      break;
    case Scheme::Nntp: {
      const int limit = options->mode == RunMode::Send ? kMaxSendNntpServers
                                                       : kMaxOtherNntpServers;
      if (options->nntpCount >= limit)
        return usageError(std::string("too many nntp:// destinations"));
      ServerUrl url;  // a command-line URL replaces the NNTPSERVER value
      if (!parseUrlWithScheme(rest, scheme->isTls, &url)) return ill();
      if (url.bearer) return ill();  // news servers take AUTHINFO only
      url.isStartTls = scheme->isStartTls;
      options->nntp[options->nntpCount++] = std::move(url);
      break;
    }
  }
  return std::nullopt;
}

std::optional<CommandLineError> checkPathLengths(const RunOptions& options) {
  for (const std::string* path : {&options.newsrcPath, &options.scorePath}) {
    if (path->size() > kMaxPathChars)
      return usageError(formatString("ill path %s", path->c_str()));
  }
  return std::nullopt;
}

bool isHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return lowerAscii(c) - 'a' + 10;
}

// Splits text at its first separator when at least one character stands
// on either side; returns false (leaving the outputs alone) otherwise.
bool splitAtFirst(std::string_view text, char separator,
                  std::string_view* before, std::string_view* after) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size())
    return false;
  *before = text.substr(0, at);
  *after = text.substr(at + 1);
  return true;
}

// Takes RFC 2384's ";auth=<mechanism>" off the end of a URL's user text
// (the text before the password) into *url. False for a mechanism that is
// not known; "*" (any) asks for the protocol's usual login.
bool splitLoginMechanism(std::string_view* user, ServerUrl* url) {
  constexpr std::string_view kAuth = ";auth=";
  for (std::size_t at = 0; at + kAuth.size() <= user->size(); ++at) {
    if (!equalsIgnoringAsciiCase(user->substr(at, kAuth.size()), kAuth))
      continue;
    const std::string name = decodeUrlPart(user->substr(at + kAuth.size()));
    *user = user->substr(0, at);
    url->bearer = findBearerMechanism(name);
    return url->bearer || name == "*";
  }
  return true;
}

}  // namespace

long readNumber(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() &&
         std::isspace(static_cast<unsigned char>(text[at])) != 0)
    ++at;
  bool isNegative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    isNegative = text[at] == '-';
    ++at;
  }
  // Accumulate as a negative number so that LONG_MIN fits.
  long value = 0;
  bool isClamped = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    if (value < (LONG_MIN + digit) / 10) {
      isClamped = true;
      break;
    }
    value = value * 10 - digit;
  }
  if (isClamped) return isNegative ? LONG_MIN : LONG_MAX;
  if (isNegative) return value;
  return value == LONG_MIN ? LONG_MAX : -value;
}

std::string decodeUrlPart(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '+') {
      decoded += ' ';
    } else if (c != '%') {
      decoded += c;
    } else if (at + 2 < text.size() && isHexDigit(text[at + 1]) &&
               isHexDigit(text[at + 2]) &&
               (hexValue(text[at + 1]) * 16 + hexValue(text[at + 2])) != 0) {
      decoded += static_cast<char>(hexValue(text[at + 1]) * 16 +
                                   hexValue(text[at + 2]));
      at += 2;
    } else if (at + 1 < text.size()) {
      decoded += text[++at];  // the "%" goes, the next character stays as is
    }
    // A "%" that ends the text is dropped.
  }
  return decoded;
}

bool parseServerUrl(std::string_view text, ServerUrl* url) {
  std::string_view userPart;
  std::string_view hostPart = text;
  const bool hasUserPart = splitAtFirst(text, '@', &userPart, &hostPart);
  if (userPart.size() > kMaxUrlPartChars || hostPart.size() > kMaxUrlPartChars)
    return false;

  ServerUrl parsed = *url;
  if (hasUserPart) {
    std::string_view user = userPart;
    std::string_view password;
    if (splitAtFirst(userPart, ':', &user, &password))
      parsed.password = decodeUrlPart(password);
    if (!splitLoginMechanism(&user, &parsed)) return false;
    // ";auth=..." alone leaves the user to the netrc.
    if (!user.empty()) parsed.user = decodeUrlPart(user);
  }
  std::string_view host = hostPart;
  std::string_view portText;
  if (splitAtFirst(hostPart, ':', &host, &portText)) {
    const long port = readNumber(portText);
    if (port != 0) parsed.port = clampToInt(port);
  }
  parsed.host = decodeUrlPart(host);
  *url = std::move(parsed);
  return true;
}

std::optional<CommandLineError> readCommandLine(
    const std::vector<std::string>& args, const CommandLineEnvironment& env,
    RunOptions* options, std::size_t* firstUrl) {
  *options = RunOptions();
  options->programName =
      args.empty() ? std::string()
                   : std::string(baseNameOf(args[0], /*dropExtension=*/false));
  if (args.size() < 2) {
    return usageError(
        std::string("This version requires at least one command line "
                    "argument!"));
  }
  options->homeDirectory = env.home.value_or(".");
  // An NNTPSERVER value that cannot be taken only matters if no nntp:// URL
  // replaces it: it is refused at the end, not here.
  const bool isNntpServerIll =
      env.nntpServer && (!parseServerUrl(*env.nntpServer, &options->nntp[0]) ||
                         options->nntp[0].bearer);
  setPaths(options);

  std::size_t next = 1;
  if (auto error = applyOptions(args, options, &next)) return error;
  if (firstUrl != nullptr) *firstUrl = next;
  for (; next < args.size(); ++next) {
    if (auto error = applyUrl(args[next], options)) return error;
  }
  if (options->nntpCount == 0 && isNntpServerIll) {
    return usageError(formatString("ill NNTPSERVER value %s",
                                   maskedPassword(*env.nntpServer).c_str()));
  }
  if (options->nntpCount == 0 && options->nntp[0].host) options->nntpCount = 1;
  return checkPathLengths(*options);
}

RunOptions parseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  CommandLineEnvironment env;
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* server = std::getenv("NNTPSERVER")) env.nntpServer = server;

  RunOptions options;
  std::size_t firstUrl = args.size();
  if (auto error = readCommandLine(args, env, &options, &firstUrl)) {
    if (!error->diagnostic.empty())
      (void)writeStringToDescriptor(error->diagnostic, 2);  // usage follows
    usage(error->message);
  }
  hideUrlPasswords(argc, argv, static_cast<int>(firstUrl));
  return options;
}

std::string maskedPassword(std::string_view text) {
  const std::size_t scheme = text.find("://");
  const std::size_t restAt = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string_view userPart, hostPart, user, password;
  if (!splitAtFirst(text.substr(restAt), '@', &userPart, &hostPart) ||
      !splitAtFirst(userPart, ':', &user, &password))
    return std::string(text);
  const std::size_t at = restAt + user.size() + 1;
  return std::string(text.substr(0, at)) + "*" +
         std::string(text.substr(at + password.size()));
}

void hideUrlPasswords(int argc, char** argv, int first) {
  if (first >= argc) return;
  bool isOneBlock = true;
  for (int i = first; i + 1 < argc; ++i)
    isOneBlock =
        isOneBlock && argv[i + 1] == argv[i] + std::strlen(argv[i]) + 1;
  if (!isOneBlock) {
    // Each word in its own place: its freed end becomes NULs.
    for (int i = first; i < argc; ++i) {
      const std::size_t length = std::strlen(argv[i]);
      const std::string masked = maskedPassword(argv[i]);
      std::memcpy(argv[i], masked.data(), masked.size());
      std::memset(argv[i] + masked.size(), 0, length - masked.size());
    }
    return;
  }
  // The words move together, so that no gap tells a password's length;
  // the bytes freed at the end of the block become NULs.
  char* const start = argv[first];
  char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  std::string block;
  std::vector<std::size_t> offsets;
  for (int i = first; i < argc; ++i) {
    offsets.push_back(block.size());
    block += maskedPassword(argv[i]);
    block.push_back('\0');
  }
  std::memcpy(start, block.data(), block.size());
  std::memset(start + block.size(), 0,
              static_cast<std::size_t>(end - start) - block.size());
  for (int i = first; i < argc; ++i) argv[i] = start + offsets[i - first];
}

std::string usageText(const std::optional<std::string>& message) {
  std::string text;
  if (message) text += *message + "\n\n";
  text += formatString("%s\ntask:  transfer POP3 mail and NNTP news to SOUP\n",
                       kVersionString);
  text += formatString("usage: %s [options] [URLs]\n", programName());
  text +=
      "  URL:  (nntp|pop3|smtp)://[userid[:password]@]host[:port]\n"
      "global options:\n"
      "  -h dir   Set home directory\n"
      "  -m       Do not get mail\n"
      "  -M       Generate status mail\n"
      "  -n       Do not get news\n"
      "  -P       Pipeline commands where the server allows it\n"
      "           (-PP: compress news also over TLS)\n"
      "  -Q       Query some information from the servers (for reception "
      "only)\n"
      "  -r       Read only mode.  Do not delete mail or update newsrc\n"
      "  -s       Send replies\n"
      "  -T n     Limit for throughput surveillance [default: 0]\n"
      "news reading options:\n"
      "  -a       Add new newsgroups to newsrc file\n"
      "  -c[n]    Mark every article as read except for the last n "
      "[default: 10]\n"
      "  -k n     Set maximum news packet size in kBytes\n"
      "  -K file  Set score file\n"
      "  -N file  Set newsrc file\n"
      "  -S n     News reading strategy [0..2, default 1]\n";
  text += formatString("  -t n     Number of threads [1..%d, standard: %d]\n",
                       kMaxThreads, kDefaultThreads);
  text +=
      "  -u       Create news summary\n"
      "  -x       Do not process news Xref headers\n"
      "mail reading option:\n"
      "  -D       Force deletion of mail on POP3 server on each message\n"
      "  -Y       Do not use APOP even if available\n"
      "news transmission options (multiple destinations allowed):\n"
      "  -S n     News transmission strategy [1=standard (default), 0=push "
      "feed]\n";
  return text;
}

void usage(const std::optional<std::string>& message) {
  // writeStringToDescriptor writes under the library lock. A signal's
  // handling waits until start-up is over, so the claim normally succeeds;
  // should it not, the process ends through the signal (also with 1).
  if (!claimProcessEnd()) waitForProcessEnd();
  (void)writeStringToDescriptor(usageText(message), 2);  // exiting anyway
  std::exit(1);
}
