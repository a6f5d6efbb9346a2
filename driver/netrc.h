#pragma once
// Credentials from the netrc file (~/.netrc, or the file named by NETRC), in
// the format that ftp and curl read: white-space separated tokens
// "machine <host>", "default", "login <name>", "password <text>", "account
// <text>" and "macdef <name>" (its definition runs to the next empty line);
// a token may be written in double quotes with \", \\, \n, \r and \t
// escapes; a line whose first non-blank character is "#" is a comment.
//
// A file that others may read or write (any group or other permission bit)
// is refused and not used: it holds passwords.

#include <optional>
#include <string>
#include <string_view>

#include "run/run_options.h"

// What one netrc entry gives; a field that it does not give is nullopt.
struct NetrcEntry {
  std::optional<std::string> login;
  std::optional<std::string> password;
};

// The entry for host in text: the first "machine" entry whose name equals
// host (ASCII case ignored) and, when user is given, whose login is user
// or missing; else the "default" entry on the same terms; else nullopt.
std::optional<NetrcEntry> findNetrcEntry(
    std::string_view text, std::string_view host,
    const std::optional<std::string>& user);

// Where the netrc is read from and what to do about it.
struct NetrcSource {
  std::optional<std::string> netrc;  // NETRC
  std::optional<std::string> home;   // HOME
};

// A netrc that was not used because others may read or change it.
struct NetrcRefusal {
  std::string path;
  unsigned mode = 0;  // its permission bits
};

// Fills the missing credentials of options' servers from the netrc: a pop3
// or nntp URL without a password gets the user (if it has none) and the
// password of its host's entry; an smtp URL only when it names a user (an
// smtp URL without one keeps its dialogue without AUTH) or asks for a token
// login (";auth=", which needs a user). The file is read
// only if some URL needs it. Returns nullopt, or a message for the status
// log ("<program>: ..."): the file may be read by others and was not used,
// or NETRC names a file that cannot be read. A missing ~/.netrc is no
// error. Never says anything about the file's contents. *refusal (if
// given) is set when the file was refused for its mode, else nullopt.
std::optional<std::string> applyNetrc(
    const NetrcSource& source, RunOptions* options,
    std::optional<NetrcRefusal>* refusal = nullptr);

// Whether url wants its password from the netrc: it has a host and no
// password, and a user if needsUser (an smtp URL without one needs no
// login).
bool needsNetrc(const ServerUrl& url, bool needsUser);
