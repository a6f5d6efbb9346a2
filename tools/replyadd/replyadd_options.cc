/*
 * Turns the argument list into a verdict with options, and produces the name and usage text shown
 * to the user. The program name is judged first: a submission name settles the result without
 * reading the words. Otherwise an OptionScanner hands over one letter at a time until it reports
 * an operand, the end or an error, and what is left may be at most one input file.
 */
#include "tools/replyadd/replyadd_options.h"

// The reading follows getopt(3) with POSIX rules (no permutation) but is
// our own, so that tests can call it again and again without global state.

#include <strings.h>

#include "base/format.h"
#include "base/option_scanner.h"
#include "base/program.h"

namespace {

// A letter followed by ":" takes an argument; "?" is listed as an ordinary option.
constexpr std::string_view kOptionString = "?mvr:l:i";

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
    // Only the two submission names get here, so anything but inews is sendmail and means mail.
    options.news = ::strcasecmp(copy.c_str(), "inews") == 0;
    return result;
  }
  OptionScanner scanner(args, kOptionString, name);
  OptionScanner::Step step;
  while ((step = scanner.next()) == OptionScanner::Step::Option) {
    switch (scanner.letter()) {
      case 'm':
        options.news = false;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'r':
        // The scanner reports a missing argument as an Error step, so there is one to read here.
        options.replyPacket = *scanner.argument();
        break;
      case 'l':
        options.lockFile = *scanner.argument();
        break;
      case 'i':
        // The rest of the command line, this word's letters included, is
        // ignored and the input is standard input.
        options.inputFile.reset();
        // Options read before -i stay in force: "-m -iv file" is a mail, not verbose, from
        // standard input.
        return result;
      default:  // '?'
        // Asking for help is no mistake, so there is no complaint to print.
        return usageVerdict("");
    }
  }
  if (step == OptionScanner::Step::Error) {
    return usageVerdict(scanner.diagnostic());
  }
  const std::size_t index = scanner.operandIndex();
  // The min keeps the unsigned subtraction from wrapping if the index lies past the end. For
  // "replyadd a b" the index is 1 and 2 words are left, one too many.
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
  // In the formatted pieces "%%" prints one percent sign, so the lockfile line reads
  // %YARN%/history.pag; the plain pieces are joined on unformatted.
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
