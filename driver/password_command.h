#pragma once
// Passwords from a command (a keyring's or a password store's), named by
// the environment variable KELPIE_PASSWORD_COMMAND: one command line for
// every server, in which "%h", "%u" and "%s" stand for the server's host,
// the user and the protocol ("pop3", "smtp", "nntp"), and "%%" for "%".
// The line is split into words by kelpie itself (blanks and tabs separate
// words; '...' quotes literally, "%h" included; "..." quotes with \" and
// \\ escapes; a backslash outside quotes takes the next character as it
// is), the values go into the words after the split, and the program is started
// without a command interpreter, so no value is ever taken for shell
// syntax. It also finds the values in its environment as KELPIE_HOST,
// KELPIE_USER and KELPIE_PROTOCOL. The first line of its standard output,
// without its line end, is the password.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Output of a password command beyond this many bytes is read and
// dropped; the password must end within it.
inline constexpr std::size_t kMaxPasswordOutputBytes = 65536;

// The server a password is asked for.
struct PasswordRequest {
  std::string protocol;  // "pop3", "smtp", "nntp"
  std::string host;
  std::string user;
};

// The words of command for request. nullopt when the command has no word
// or a quote without its end.
std::optional<std::vector<std::string>> passwordCommandWords(
    std::string_view command, const PasswordRequest& request);

// Runs words (words[0] searched in PATH) with request's values in its
// environment, its standard input and error ours, its standard output read
// here, and waits for its end. Returns the first output line, without LF
// and a CR before it; nullopt, with *failure set to the reason ("cannot be
// started: <error>", "failed with status <n>", with 128 plus the signal
// number for one that ended it, or "gave no password" for no or an empty
// first line), when it did not give one. Requires: words not empty.
std::optional<std::string> runPasswordCommand(
    const std::vector<std::string>& words, const PasswordRequest& request,
    std::string* failure);
