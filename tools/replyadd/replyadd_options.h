#pragma once
// replyadd's command line: the name it was called by, its options and its
// one optional argument, and the usage text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReplyaddOptions {
  bool news = true;  // false: the input is a mail (-m)
  bool verbose = false;
  std::string replyPacket;               // -r, empty when not given
  std::string lockFile;                  // -l, empty when not given
  std::optional<std::string> inputFile;  // none: standard input
};

// What reading the command line came to.
enum class CommandLineVerdict {
  Run,          // options filled, go on
  Usage,        // -?, a bad letter or a missing option argument
  TooManyArgs,  // more than one argument after the options
};

struct ReplyaddCommandLine {
  CommandLineVerdict verdict = CommandLineVerdict::Run;
  // The option parser's own complaint about a letter not in the option
  // string or a missing option argument ("replyadd: invalid option --
  // 'x'\n"), for standard error; empty otherwise.
  std::string diagnostic;
  ReplyaddOptions options;
};

// The name used in messages: argv0 after its last "/" or "\", without its
// extension.
std::string replyaddName(std::string_view argv0);

// True when name is "sendmail" or "inews" (any case): the command line of a
// mail or news submission command is then not looked at.
bool isSubmissionName(std::string_view name);

// Reads args (args[0] the program's first word) by getopt rules with the
// option string "?mvr:l:i": grouped letters, option arguments attached or
// in the next word, and the options end at "--" or the first word that
// does not begin with "-"; -i ends the reading at once and everything after
// it is ignored. Called as sendmail or inews (name), args are not looked at
// and the input is a mail or an article from standard input.
ReplyaddCommandLine readReplyaddCommandLine(
    const std::vector<std::string>& args, std::string_view name);

// The usage text, for standard output.
std::string replyaddUsage(std::string_view name);
