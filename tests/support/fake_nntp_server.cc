/*
 * Plays an NNTP server for tests, either from a fixed script, from in-memory groups, or the first
 * followed by the second. Each connection runs through serve(): greeting, then playScript(), then
 * command() for each line until one of them reports the end. The selected group and article live
 * in a per-connection State, while groups and options are constant and hasDropped_ is shared under
 * mutex_. The query methods first wait for the connections to end, so a test must close its
 * clients before asking.
 */
#include "tests/support/fake_nntp_server.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/format.h"

namespace {

// text with every "\n" as "\r\n".
std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// text as a dot-stuffed block ending with ".".
std::string blockOf(const std::string& text) {
  // Without the doubled dot, a text line holding only "." would end the block early for the
  // client; ".x" goes out as "..x". A last line without "\n" still gets CR LF, and an empty text
  // gives just the closing dot line.
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line[0] == '.') out += ".";
    out += line + "\r\n";
    start = end + 1;
  }
  return out + ".\r\n";
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::string makeArticle(const std::string& subject, int number,
                        const std::string& extraHeaders,
                        const std::string& body) {
  // The single "\n" after extraHeaders forms the blank line that ends the headers, so non-empty
  // extraHeaders must end with "\n" themselves.
  return formatString("From: t@fake.test\nSubject: %s\nMessage-ID: <%d@fake>\n",
                      subject.c_str(), number) +
         extraHeaders + "\n" + body;
}

FakeNntpOptions FakeNntpServer::scripted(std::string greeting,
                                         std::vector<std::string> steps) {
  FakeNntpOptions options;
  options.greeting = std::move(greeting);
  options.script = std::move(steps);
  return options;
}

// server_ is declared last, so the groups, options and mutex its handler uses exist before it is
// built.
FakeNntpServer::FakeNntpServer(Groups groups, FakeNntpOptions options)
    : groups_(std::move(groups)),
      options_(std::move(options)),
      server_([this](ScriptConnection& c) { serve(c); },
              options_.maxConnections) {}

FakeNntpServer::FakeNntpServer(std::string greeting,
                               std::vector<std::string> steps)
    : FakeNntpServer(Groups{},
                     scripted(std::move(greeting), std::move(steps))) {}

std::vector<std::string> FakeNntpServer::lines() {
  server_.waitIdle();
  return server_.allLines();
}

std::vector<std::vector<std::string>> FakeNntpServer::sessions() {
  server_.waitIdle();
  return server_.sessions();
}

int FakeNntpServer::requestsFor(long number) {
  int count = 0;
  // The number is compared with its leading blank and to the end of the line, so 12 counts
  // "article 12" but not "ARTICLE 123". Requests are counted across all groups and connections.
  const std::string n = formatString(" %ld", number);
  for (const std::string& line : lines()) {
    const std::size_t blank = line.find(' ');
    const std::string word = upper(line.substr(0, blank));
    if ((word == "ARTICLE" || word == "HEAD" || word == "BODY") &&
        blank != std::string::npos && line.substr(blank) == n)
      ++count;
  }
  return count;
}

const std::vector<std::string>* FakeNntpServer::articlesOf(
    const std::string& group) const {
  auto found = groups_.find(group);
  return found == groups_.end() ? nullptr : &found->second;
}

void FakeNntpServer::serve(ScriptConnection& connection) {
  if (!options_.greeting.empty() &&
      !connection.send(withCrLf(options_.greeting + "\n"))) {
    return;
  }
  if (!playScript(connection)) return;
  State state;
  std::string line;
  while (connection.readLine(&line)) {
    // Reading goes on until the client closes, so its later lines are still taken in.
    if (groups_.empty()) continue;  // a dialogue: nothing more is answered
    if (!command(connection, line, &state)) return;
  }
}

bool FakeNntpServer::playScript(ScriptConnection& connection) {
  std::string line;
  for (const std::string& step : options_.script) {
    if (step == "<close>") {
      connection.drop();
      return false;
    }
    std::string answer = step;
    if (answer.rfind("<block>", 0) == 0) {
      // Cuts off the 7 characters of "<block>"; "<block><drop>" thus leaves "<drop>", which is
      // handled below once the article has been read.
      answer.erase(0, 7);
      while (connection.readLine(&line) && line != ".") {
      }
    } else if (!connection.readLine(&line)) {
      return false;
    }
    if (answer == "<drop>") {
      connection.drop();
      return false;
    }
    if (!connection.send(withCrLf(answer + "\n"))) return false;
  }
  return true;
}

bool FakeNntpServer::command(ScriptConnection& c, const std::string& line,
                             State* state) {
  const std::size_t blank = line.find(' ');
  const std::string word = upper(line.substr(0, blank));
  const std::string arg =
      blank == std::string::npos ? "" : line.substr(blank + 1);
  if (word == "QUIT") {
    (void)c.send("205 bye\r\n");
    return false;
  }
  if (word == "MODE") return c.send("200 reader\r\n");
  if (word == "GROUP") {
    // Runs without mutex_ held, so a hook that blocks here does not keep other connections from
    // taking the lock.
    if (options_.beforeGroupReply) options_.beforeGroupReply();
    const auto* arts = articlesOf(arg);
    if (arts == nullptr) return c.send("411 No such group " + arg + "\r\n");
    state->group = arg;
    state->current = 0;
    // A canned reply replaces only the success answer: an unknown group has already got 411, and
    // the group is selected either way.
    if (!options_.groupReply.empty())
      return c.send(options_.groupReply + "\r\n");
    // Missing articles keep their number but are not counted: texts "a", "", "c" give count 2,
    // first 1, last 3. A group without any article gives 0 0 0.
    long count = 0, first = 0, last = 0;
    for (std::size_t i = 0; i < arts->size(); ++i) {
      if ((*arts)[i].empty()) continue;
      ++count;
      if (first == 0) first = static_cast<long>(i + 1);
      last = static_cast<long>(i + 1);
    }
    return c.send(formatString("211 %ld %ld %ld %s\r\n", count, first, last,
                               arg.c_str()));
  }
  if (word == "ARTICLE" || word == "HEAD" || word == "BODY") {
    article(c, word, std::atol(arg.c_str()), state);
    std::lock_guard<std::mutex> lock(mutex_);
    return !(hasDropped_ && options_.dropInArticle == std::atol(arg.c_str()));
  }
  const auto* arts = articlesOf(state->group);
  if (word == "NEXT") {
    // With nextStuckAt 3, NEXT walks up to 3 and then repeats 223 3; the 101st repeat ends the
    // connection. GROUP does not reset this counter.
    if (options_.nextStuckAt > 0 && state->current >= options_.nextStuckAt) {
      if (++state->stuckNexts > FakeNntpOptions::kMaxStuckNexts) return false;
      state->current = options_.nextStuckAt;
      return c.send(formatString("223 %ld <%ld@fake>\r\n", state->current,
                                 state->current));
    }
    // Article n is stored at index n - 1. GROUP sets current to 0, so the first NEXT finds the
    // lowest existing article.
    for (long n = state->current + 1;
         arts && n <= static_cast<long>(arts->size()); ++n) {
      if ((*arts)[static_cast<std::size_t>(n - 1)].empty()) continue;
      state->current = n;
      return c.send(formatString("223 %ld <%ld@fake>\r\n", n, n));
    }
    return c.send("421 no next article\r\n");
  }
  if (word == "XHDR" && options_.hasXhdr && arts != nullptr) {
    long low = 0, high = 0;
    (void)std::sscanf(arg.c_str(), "%*s %ld-%ld", &low, &high);
    std::string out = "221 Lines follow\r\n";
    for (long n = low; n <= high && n <= static_cast<long>(arts->size()); ++n)
      if (n >= 1 && !(*arts)[static_cast<std::size_t>(n - 1)].empty())
        out += formatString("%ld 1\r\n", n);
    return c.send(out + ".\r\n");
  }
  return c.send("500 What?\r\n");
}

void FakeNntpServer::article(ScriptConnection& c, const std::string& word,
                             long number, State* state) {
  const auto* arts = articlesOf(state->group);
  if (arts == nullptr) {
    (void)c.send("412 no group\r\n");
    return;
  }
  if (number < 1 || number > static_cast<long>(arts->size()) ||
      (*arts)[static_cast<std::size_t>(number - 1)].empty()) {
    (void)c.send(formatString("423 No such article number %ld\r\n", number));
    return;
  }
  // HEAD and BODY move the position just as ARTICLE does, so a following NEXT continues after this
  // number.
  state->current = number;
  const std::string& text = (*arts)[static_cast<std::size_t>(number - 1)];
  // For "A: b\n\nhi" split is 4: HEAD keeps "A: b\n" without the blank line, and BODY starts two
  // characters on, at "hi".
  const std::size_t split = text.find("\n\n");
  std::string part = text;
  int code = 220;
  if (word == "HEAD") {
    part = text.substr(0, split + 1);
    code = 221;
  } else if (word == "BODY") {
    part = text.substr(split + 2);
    code = 222;
  }
  std::string wire =
      formatString("%d %ld <%ld@fake>\r\n", code, number, number) +
      blockOf(part);
  if (options_.dropInArticle == number) {
    // The flag belongs to the whole server, so only the first request for this article, on
    // whichever connection, is cut in half; a client that reconnects is sent the full text.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hasDropped_) {
      hasDropped_ = true;
      (void)c.send(wire.substr(0, wire.size() / 2));
      c.drop();
      return;
    }
  }
  (void)c.send(wire);
}
