#pragma once
// gleaner's command line: options (getopt string "?bhq", POSIX rules: the
// first word that is no option ends them) and exactly three arguments, the
// regular expression, the name of the new mail area and its message-file
// prefix.

#include <string>
#include <vector>

struct GleanerOptions {
  bool scanHeader = true;  // -h alone: header only; -b turns it off
  bool scanBody = true;    // -b alone: body and Subject line; -h turns it off
  bool isQuiet = false;    // -q: no progress lines
  std::string regexp;      // as given (gleaner lower-cases it)
  std::string areaName;
  std::string outputPrefix;
};

// The outcome of reading the command line.
struct GleanerCommandLine {
  GleanerOptions options;
  // True when the usage text is to be shown (and gleaner ends with 1).
  bool showUsage = false;
  // The option parser's diagnostic for a letter not in the option string
  // ("gleaner: invalid option -- 'z'\n", for standard error), else empty.
  std::string diagnostic;
  // The line shown above the usage text when the number of arguments is
  // wrong ("gleaner: not enough parameters 1 3\n"), else empty.
  std::string message;
};

// Reads args (args[0] the program's first word); names in messages come
// from programName().
GleanerCommandLine readGleanerCommandLine(const std::vector<std::string>& args);

// The usage text, with programName() in it.
std::string gleanerUsageText();
