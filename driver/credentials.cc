/*
 * Fills in missing passwords from a command and words the reasons why a run must not log in. Both
 * passes walk the list that usedServers builds, so they cover the same servers in the same order:
 * POP3, SMTP, then NNTP by index. applyPasswordCommand writes into the caller's options while
 * credentialProblems only reads them, so the command has to run first if its passwords are to be
 * checked for line breaks or to count as tokens. Messages are returned whole, newline included.
 */
#include "driver/credentials.h"

#include <string_view>

#include "base/ascii.h"
#include "base/format.h"
#include "base/program.h"
#include "driver/password_command.h"

namespace {

// One server the run talks to, as the logs name it.
struct UsedServer {
  const char* kind;      // "pop3 server", "smtp gateway", "nntp server"
  const char* protocol;  // "pop3", "smtp", "nntp"
  // Points into the RunOptions given to usedServers, so an entry must not outlive those options.
  const ServerUrl* url;
  bool needsPassword;  // and a user: it always logs in
};

// Servers without a host are left out, which is why the code below dereferences url->host
// unchecked. The push order is the order of the messages.
std::vector<UsedServer> usedServers(const RunOptions& options) {
  std::vector<UsedServer> servers;
  if (doesPop3ServerMatter(options) && options.pop3.host)
    servers.push_back({"pop3 server", "pop3", &options.pop3, true});
  // The gateway must have a login only when a token mechanism is set; without one it may be used
  // anonymously.
  if (doesSmtpServerMatter(options) && options.smtp.host)
    servers.push_back({"smtp gateway", "smtp", &options.smtp,
                       options.smtp.bearer.has_value()});
  if (doNntpServersMatter(options)) {
    for (int i = 0; i < options.nntpCount; ++i) {
      if (options.nntp[i].host)
        servers.push_back({"nntp server", "nntp", &options.nntp[i], false});
    }
  }
  return servers;
}

// Whether text would break a command line of the dialogue.
bool holdsLineBreak(const std::optional<std::string>& text) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it and only CR and LF would be found.
  return text && text->find_first_of(std::string_view("\r\n\0", 3)) !=
                     std::string::npos;
}

// "<scheme>://USER[;auth=<mechanism>]@<host>", the URL that names a user.
std::string urlWithUser(const UsedServer& server) {
  const ServerUrl& url = *server.url;
  return formatString("%s%s://USER", server.protocol, url.isTls ? "s" : "") +
         loginMechanismText(url) + "@" + *url.host;
}

// A login without its user (a POP3 server always logs in, and so does a
// token login), or a token login without its token.
std::optional<std::string> missingProblemOf(const UsedServer& server) {
  const ServerUrl& url = *server.url;
  if (server.needsPassword && !url.user) {
    return formatString(
        "%s: no user name is known for %s %s; give one in the URL (%s) or "
        "in ~/.netrc; not logging in\n",
        programName(), server.kind, url.host->c_str(),
        urlWithUser(server).c_str());
  }
  // With a token mechanism the password field holds the token. A plain login that merely lacks a
  // password is no problem here.
  if (!url.bearer || url.password) return std::nullopt;
  return formatString(
      "%s: no token is known for %s at %s; KELPIE_PASSWORD_COMMAND or "
      "~/.netrc gives it; not logging in\n",
      programName(), url.user->c_str(), url.host->c_str());
}

// The first match wins, so a server gets at most one message. The line break checks come first
// because later messages print the user name.
std::optional<std::string> problemOf(
    const UsedServer& server, const std::optional<NetrcRefusal>& refusal) {
  const ServerUrl& url = *server.url;
  const char* host = url.host->c_str();
  if (holdsLineBreak(url.user)) {
    return formatString(
        "%s: the user name for %s %s holds a CR, LF or NUL character; "
        "not logging in\n",
        programName(), server.kind, host);
  }
  if (holdsLineBreak(url.password)) {
    return formatString(
        "%s: the password for %s %s holds a CR, LF or NUL character; "
        "not logging in\n",
        programName(), server.kind, host);
  }
  // A refused netrc matters only where a login is due and its password is still missing. A news
  // server with neither user nor password passes through here and yields no message.
  if (!refusal || url.password || !(server.needsPassword || url.user))
    return missingProblemOf(server);
  if (!url.user) {
    return formatString(
        "%s: no user name or password is known for %s %s because netrc "
        "file %s was not used (mode %04o); not logging in\n",
        programName(), server.kind, host, refusal->path.c_str(), refusal->mode);
  }
  return formatString(
      "%s: no password is known for %s at %s because netrc file %s was not "
      "used (mode %04o); not logging in\n",
      programName(), url.user->c_str(), host, refusal->path.c_str(),
      refusal->mode);
}

}  // namespace

std::vector<std::string> applyPasswordCommand(
    const std::optional<std::string>& command, RunOptions* options) {
  std::vector<std::string> problems;
  if (!command || command->empty()) return problems;
  for (const UsedServer& server : usedServers(*options)) {
    // A password already known is kept and the command is not run for it. A server without a user
    // is left to credentialProblems.
    if (!server.url->user || server.url->password) continue;
    // The servers are options' own, which the caller may change.
    ServerUrl* url = const_cast<ServerUrl*>(server.url);
    const PasswordRequest request{server.protocol, *url->host, *url->user};
    // Split only once a server needs a password, so an ill command goes unreported when none does.
    const std::optional<std::vector<std::string>> words =
        passwordCommandWords(*command, request);
    if (!words) {
      problems.push_back(formatString(
          "%s: ill KELPIE_PASSWORD_COMMAND value %s; not logging in\n",
          programName(), command->c_str()));
      return problems;  // the same for every server
    }
    std::string failure;
    url->password = runPasswordCommand(*words, request, &failure);
    // A failure does not end the loop; the remaining servers still get their turn.
    if (!url->password) {
      // The user name has not been checked for line breaks at this point, so it is made printable
      // first.
      problems.push_back(
          formatString("%s: password command for %s at %s %s; not logging in\n",
                       programName(), printableOnOneLine(request.user).c_str(),
                       request.host.c_str(), failure.c_str()));
    }
  }
  return problems;
}

std::vector<std::string> credentialProblems(
    const RunOptions& options, const std::optional<NetrcRefusal>& refusal) {
  std::vector<std::string> problems;
  for (const UsedServer& server : usedServers(options)) {
    if (std::optional<std::string> problem = problemOf(server, refusal))
      problems.push_back(std::move(*problem));
  }
  return problems;
}

std::string printableOnOneLine(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if (c == '\r' || c == '\n' || c == '\0') c = '?';
  }
  return shown;
}

std::string loginMechanismText(const ServerUrl& url) {
  if (!url.bearer) return std::string();
  return ";auth=" + lowerAscii(bearerMechanismName(*url.bearer));
}
