/*
 * Serves one mailbox, shared by the connections, in a POP3 dialogue. serve numbers each connection
 * and keeps its login state and deletion marks in locals; a line goes to the fault hook first and
 * reaches answer only if the hook returns nothing. messages_ shrinks only when answer handles
 * QUIT, so a connection lost earlier discards its marks.
 */
#include "tests/support/fake_pop3_server.h"

#include <cstdlib>

namespace {

// The command word and argument of a line ("RETR 2" -> "RETR", "2").
void splitCommand(const std::string& line, std::string* word,
                  std::string* argument) {
  const std::size_t blank = line.find(' ');
  *word = line.substr(0, blank);
  *argument = blank == std::string::npos ? "" : line.substr(blank + 1);
}

}  // namespace

FakePop3Server::FakePop3Server(std::vector<std::string> messages,
                               std::string greeting)
    : messages_(std::move(messages)),
      greeting_(std::move(greeting)),
      server_([this](ScriptConnection& c) { serve(c); }) {}

void FakePop3Server::setFaultHook(FaultHook hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakePop3Server::messages() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return messages_;
}

// Used for the sizes in STAT and RETR as well as for sending, so the announced octets match the
// bytes sent.
std::string FakePop3Server::wireForm(const std::string& message) {
  std::string wire;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    if (message[start] == '.') wire.push_back('.');
    wire.append(message, start, end - start);
    wire.append("\r\n");
    start = end + 1;
  }
  wire.append(".\r\n");
  return wire;
}

void FakePop3Server::serve(ScriptConnection& connection) {
  int session = 0;
  std::size_t mailboxSize = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    session = nextSession_++;
    mailboxSize = messages_.size();
  }
  if (!connection.send(greeting_ + "\r\n")) return;
  // One mark per message present at connect; a message number minus 1 is the index here and in
  // messages_.
  std::vector<bool> deleted(mailboxSize, false);
  bool isLoggedIn = false;
  std::string user;
  std::string line;
  while (connection.readLine(&line)) {
    std::optional<Fault> fault;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Runs with mutex_ held, so a hook must not call setFaultHook or messages on this server,
      // which would lock it again.
      if (hook_) fault = hook_(line, session);
    }
    // A faulted command never reaches answer: a QUIT replaced here deletes nothing, and without
    // drop the session goes on.
    if (fault) {
      (void)connection.send(fault->reply);
      if (fault->drop) {
        connection.drop();
        return;
      }
      continue;
    }
    if (!answer(connection, line, &deleted, &isLoggedIn, &user)) return;
  }
}

bool FakePop3Server::answer(ScriptConnection& connection,
                            const std::string& line, std::vector<bool>* deleted,
                            bool* isLoggedIn, std::string* user) {
  std::string word;
  std::string argument;
  splitCommand(line, &word, &argument);
  std::lock_guard<std::mutex> guard(mutex_);
  if (word == "USER") {
    *user = argument;
    return connection.send("+OK\r\n");
  }
  // USER accepts any name; the check happens here, so PASS without a preceding USER fails.
  if (word == "PASS") {
    *isLoggedIn = *user == kApopUser && argument == kApopPassword;
    return connection.send(*isLoggedIn
                               ? "+OK Logged in.\r\n"
                               : "-ERR [AUTH] Authentication failed.\r\n");
  }
  // The digest depends on the greeting's timestamp, so with a greeting other than kApopGreeting
  // every APOP is refused.
  if (word == "APOP") {
    *isLoggedIn = greeting_ == kApopGreeting &&
                  argument == std::string(kApopUser) + " " + kApopDigest;
    return connection.send(*isLoggedIn
                               ? "+OK Logged in.\r\n"
                               : "-ERR [AUTH] Authentication failed.\r\n");
  }
  if (word == "QUIT") {
    // The UPDATE state: the marked messages go now, last first.
    for (std::size_t i = deleted->size(); i-- > 0;) {
      // Going from the back keeps the lower indices valid: with 0 and 2 marked, erasing 0 first
      // would move the message at 2 to 1.
      if ((*deleted)[i])
        messages_.erase(messages_.begin() + static_cast<long>(i));
    }
    (void)connection.send("+OK Logging out.\r\n");
    return false;
  }
  if (!*isLoggedIn) return connection.send("-ERR Unknown command.\r\n");
  if (word == "STAT") {
    std::size_t count = 0;
    std::size_t octets = 0;
    for (std::size_t i = 0; i < deleted->size(); ++i) {
      if ((*deleted)[i]) continue;
      ++count;
      // The 3 bytes taken off are the closing ".\r\n": "hi\n" is 7 bytes on the wire and counts as
      // 4 octets.
      octets += wireForm(messages_[i]).size() - 3;
    }
    return connection.send("+OK " + std::to_string(count) + " " +
                           std::to_string(octets) + "\r\n");
  }
  // A missing or non-numeric argument gives 0, which isValid rejects. Marked messages are refused
  // too, but the others keep their numbers until QUIT.
  const long number = std::strtol(argument.c_str(), nullptr, 10);
  const bool isValid = number >= 1 &&
                       static_cast<std::size_t>(number) <= deleted->size() &&
                       !(*deleted)[static_cast<std::size_t>(number - 1)];
  if ((word == "RETR" || word == "DELE") && !isValid)
    return connection.send("-ERR There's no message " + argument + ".\r\n");
  // For other commands number may be 0 and this wraps around; only RETR and DELE use it, after the
  // check above.
  const std::size_t index = static_cast<std::size_t>(number - 1);
  if (word == "RETR") {
    const std::string wire = wireForm(messages_[index]);
    return connection.send("+OK " + std::to_string(wire.size() - 3) +
                           " octets\r\n" + wire);
  }
  if (word == "DELE") {
    (*deleted)[index] = true;
    return connection.send("+OK Marked to be deleted.\r\n");
  }
  // Command words are compared exactly, so a lower-case "retr" ends here.
  return connection.send("-ERR Unknown command.\r\n");
}
