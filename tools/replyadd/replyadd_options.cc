#include "tools/replyadd/replyadd_options.h"

// The reading follows getopt(3) with POSIX rules (no permutation) but is
// our own, so that tests can call it again and again without global state.

#include <strings.h>

#include "base/format.h"
#include "base/program.h"

namespace {

constexpr std::string_view kOptionString = "?mvr:l:i";

// -1: not an option letter; 0: no argument; 1: takes an argument.
int argumentKind(char letter) {
  if (letter == ':') return -1;
  std::size_t at = kOptionString.find(letter);
  if (at == std::string_view::npos) return -1;
  return at + 1 < kOptionString.size() && kOptionString[at + 1] == ':' ? 1 : 0;
}

ReplyaddCommandLine usageVerdict(std::string diagnostic) {
  ReplyaddCommandLine line;
  line.verdict = CommandLineVerdict::Usage;
  line.diagnostic = std::move(diagnostic);
  return line;
}

}  // namespace

std::string replyaddName(std::string_view argv0) {
  return std::string(baseNameOf(argv0, /*dropExtension=*/true));
}

bool isSubmissionName(std::string_view name) {
  std::string copy(name);
  return ::strcasecmp(copy.c_str(), "sendmail") == 0 ||
         ::strcasecmp(copy.c_str(), "inews") == 0;
}

ReplyaddCommandLine readReplyaddCommandLine(
    const std::vector<std::string>& args, std::string_view name) {
  ReplyaddCommandLine result;
  ReplyaddOptions& options = result.options;
  if (isSubmissionName(name)) {
    std::string copy(name);
    options.news = ::strcasecmp(copy.c_str(), "inews") == 0;
    return result;
  }
  const std::string nameText(name);
  std::size_t index = 1;
  while (index < args.size()) {
    const std::string& word = args[index];
    if (word.size() < 2 || word[0] != '-') break;  // "-" alone is no option
    ++index;
    if (word == "--") break;
    for (std::size_t at = 1; at < word.size(); ++at) {
      const char letter = word[at];
      const int kind = argumentKind(letter);
      if (kind < 0) {
        return usageVerdict(formatString("%s: invalid option -- '%c'\n",
                                         nameText.c_str(), letter));
      }
      std::string argument;
      if (kind == 1) {
        if (at + 1 < word.size()) {
          argument = word.substr(at + 1);
        } else if (index < args.size()) {
          argument = args[index++];
        } else {
          return usageVerdict(
              formatString("%s: option requires an argument -- '%c'\n",
                           nameText.c_str(), letter));
        }
      }
      switch (letter) {
        case 'm':
          options.news = false;
          break;
        case 'v':
          options.verbose = true;
          break;
        case 'r':
          options.replyPacket = argument;
          break;
        case 'l':
          options.lockFile = argument;
          break;
        case 'i':
          // The rest of the command line, this word's letters included, is
          // ignored and the input is standard input.
          options.inputFile.reset();
          return result;
        default:  // '?'
          return usageVerdict("");
      }
      if (kind == 1) break;  // the argument took the rest of the word
    }
  }
  const std::size_t left = args.size() - std::min(index, args.size());
  if (left > 1) {
    result.verdict = CommandLineVerdict::TooManyArgs;
  } else if (left == 1) {
    options.inputFile = args[index];
  }
  return result;
}

std::string replyaddUsage(std::string_view name) {
  const std::string n(name);
  return formatString(
             "\n%s v0.10 (qz071196)\n\tcopy input into the yarn "
             "reply-packet (simulates inews)\n\n",
             n.c_str()) +
         formatString("usage:  %s [OPTION] [<inputfile>]\n", n.c_str()) +
         "  -m        the input is a mail (default news)\n"
         "  -v        be verbose\n" +
         formatString("  -l<file>  specify lockfile, default %%%s%%/%s\n",
                      "YARN", "history.pag") +
         formatString(
             "  -r<file>  specify name of reply packet, default is "
             "to get it\n\t    from %%HOME%%/%s\n",
             "yarn/config") +
         "  -i        ignore remainder of command line\n"
         "if <inputfile> is omitted stdin will be used\n";
}
