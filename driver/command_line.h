#pragma once
// Reading kelpie's command line, HOME and NNTPSERVER into a RunOptions
// record, and the usage text shown when they are not acceptable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_options.h"

// The outcome of reading a command line when it is not acceptable.
struct CommandLineError {
  // The getopt-style diagnostic for a bad option letter or a missing
  // option argument ("kelpie: invalid option -- 'z'\n"), else empty.
  std::string diagnostic;
  // The message shown above the usage text; nullopt for the bare usage.
  std::optional<std::string> message;
};

// The environment the command line is read with.
struct CommandLineEnvironment {
  std::optional<std::string> home;        // HOME
  std::optional<std::string> nntpServer;  // NNTPSERVER
};

// Reads the command line args (args[0] the program's first word) with the
// given environment into *options, which starts from its defaults. Returns
// nullopt on success; else the error that parseCommandLine turns into the
// usage text. *options is then partly filled.
// On success *firstUrl (if given) is the index of the first URL in args.
std::optional<CommandLineError> readCommandLine(
    const std::vector<std::string>& args, const CommandLineEnvironment& env,
    RunOptions* options, std::size_t* firstUrl = nullptr);

// Reads the process's command line with HOME and NNTPSERVER into the
// returned record, then hides the passwords in argv (hideUrlPasswords from
// the first URL on), so that other local users cannot read them in ps or
// /proc/PID/cmdline. On any error it writes the diagnostic and the usage
// text to standard error and ends the process with exit code 1.
RunOptions parseCommandLine(int argc, char** argv);

// text, a URL or a server value ("[scheme://]user:PASSWORD@host", split as
// parseServerUrl splits it), with the password shown as the status log
// shows it: one "*", whatever its length. Text without a password part
// stays as it is.
std::string maskedPassword(std::string_view text);

// Rewrites the words argv[first] .. argv[argc-1] in place, each with its
// password masked as by maskedPassword. When the words lie one after the
// other (as a process's arguments do), they move together and the bytes
// freed at the end of the last one become NULs, so the process list shows
// no gap; argv's pointers follow. Otherwise each word is masked in its own
// place.
void hideUrlPasswords(int argc, char** argv, int first);

// Parses what follows a URL's "scheme://" into *url:
// "[userid[;auth=mechanism][:password]@]host[:port]". Only the parts given
// are replaced; a port that reads as 0 leaves the port unchanged. Decodes
// "+" and "%xx" in user, password and host. ";auth=" (ASCII case ignored)
// names the SASL mechanism of a token login (url->bearer; "*" the usual
// login); an empty user before it gives no user. Returns false (with *url
// unchanged) if a part is longer than kMaxUrlPartChars or the mechanism is
// not known.
[[nodiscard]] bool parseServerUrl(std::string_view text, ServerUrl* url);

// Decodes a URL part: "+" becomes a blank, "%" with two hex digits of a
// nonzero value becomes that byte, any other "%" is dropped and the next
// character copied as it is; a final "%" is dropped.
std::string decodeUrlPart(std::string_view text);

// The usage text, with message (and a blank line) above it if given.
std::string usageText(const std::optional<std::string>& message);

// Writes usageText(message) to standard error and ends the process with
// exit code 1.
[[noreturn]] void usage(const std::optional<std::string>& message);

// Reads a number like atol: leading blanks, an optional sign, decimal
// digits; anything else ends it, no digits gives 0. Clamps to long.
long readNumber(std::string_view text);
