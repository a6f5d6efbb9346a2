/*
 * Turns the command line's words into a GleanerOptions record and renders the usage text. Options
 * are read first, then exactly three operands; each early return sets showUsage and leaves the
 * three strings empty, so they count only when showUsage is false. Both functions print
 * programName(), so the name must be set before.
 */
#include "tools/gleaner/gleaner_options.h"

#include "base/format.h"
#include "base/option_scanner.h"
#include "base/program.h"

GleanerCommandLine readGleanerCommandLine(
    const std::vector<std::string>& args) {
  GleanerCommandLine result;
  GleanerOptions& options = result.options;
  OptionScanner scanner(args, "bhq?", programName());
  OptionScanner::Step step;
  while ((step = scanner.next()) == OptionScanner::Step::Option) {
    switch (scanner.letter()) {
      case 'b':
        // -b and -h each set both flags, so the last one given wins: "-bh" ends with the header
        // alone, "-hb" with the body alone.
        options.scanBody = true;
        options.scanHeader = false;
        break;
      case 'h':
        options.scanHeader = true;
        options.scanBody = false;
        break;
      case 'q':
        options.isQuiet = true;
        break;
      default:  // '?'
        result.showUsage = true;
        return result;
    }
  }
  if (step == OptionScanner::Step::Error) {
    result.diagnostic = scanner.diagnostic();
    result.showUsage = true;
    return result;
  }
  const std::size_t index = scanner.operandIndex();
  // index counts args[0] as well: "gleaner -q x" gives index 2 of 3 words, so one operand is left
  // and the message ends in "2 3".
  if (args.size() - index != 3) {
    result.message =
        formatString("%s: not enough parameters %d %d\n", programName(),
                     static_cast<int>(index), static_cast<int>(args.size()));
    result.showUsage = true;
    return result;
  }
  options.regexp = args[index];
  options.areaName = args[index + 1];
  options.outputPrefix = args[index + 2];
  return result;
}

std::string gleanerUsageText() {
  const char* name = programName();
  return formatString(
             "\n%s v0.26 (qz190197)\n\tgenerate mail file from news according "
             "to <regexp>\n\n",
             name) +
         formatString("usage:  %s [OPTION] <regexp> <groupname> <outputfile>\n",
                      name) +
         "  -b   scan article body only (subject is part of body)\n"
         "  -h   scan article header\n"
         "  -q   be (almost) quiet\n";
}
