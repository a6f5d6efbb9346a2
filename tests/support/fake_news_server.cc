/*
 * Answers news-reading commands from a fixed map of groups, one conversation per connection. serve
 * greets, then passes each line to command, which returns false once the connection is to end;
 * article handles the three commands that send article text. The selected group and current number
 * live in a State local to serve, so connections do not affect each other's position. The one
 * thing they change in common is hasDropped_, under mutex_.
 */
#include "tests/support/fake_news_server.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace {

constexpr const char* kGreeting = "200 fake.test NNRP server ready\r\n";

// A leading dot is doubled so that no text line can pass for the closing "." line. A last line
// without "\n" still gets its CR LF: ".a\nb" becomes "..a\r\nb\r\n.\r\n".
std::string wireOf(const std::string& text) {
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

// Each line in extraHeaders must end in "\n", since the single "\n" added after it has to form the
// blank line at which article splits. number should be the article's position in its group,
// because replies build <number@fake> from that position.
std::string makeArticle(const std::string& subject, int number,
                        const std::string& extraHeaders,
                        const std::string& body) {
  return formatString("From: t@fake.test\nSubject: %s\nMessage-ID: <%d@fake>\n",
                      subject.c_str(), number) +
         extraHeaders + "\n" + body;
}

FakeNewsServer::FakeNewsServer(Groups groups, FakeNewsOptions options)
    : groups_(std::move(groups)),
      options_(std::move(options)),
      server_([this](ScriptConnection& c) { serve(c); },
              options_.maxConnections) {}

std::vector<std::string> FakeNewsServer::allLines() {
  server_.waitIdle();
  return server_.allLines();
}

std::vector<std::vector<std::string>> FakeNewsServer::sessions() {
  server_.waitIdle();
  return server_.sessions();
}

// The number is compared as text and the group is not looked at, so equal numbers in different
// groups add up.
int FakeNewsServer::requestsFor(long number) {
  int count = 0;
  const std::string n = formatString(" %ld", number);
  for (const std::string& line : allLines()) {
    const std::string word = upper(line.substr(0, line.find(' ')));
    if ((word == "ARTICLE" || word == "HEAD" || word == "BODY") &&
        line.substr(line.find(' ')) == n)
      ++count;
  }
  return count;
}

const std::vector<std::string>* FakeNewsServer::articlesOf(
    const std::string& group) const {
  auto found = groups_.find(group);
  return found == groups_.end() ? nullptr : &found->second;
}

void FakeNewsServer::serve(ScriptConnection& connection) {
  if (!connection.send(kGreeting)) return;
  State state;
  std::string line;
  while (connection.readLine(&line)) {
    if (!command(connection, line, &state)) return;
  }
}

bool FakeNewsServer::command(ScriptConnection& c, const std::string& line,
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
    if (options_.beforeGroupReply) options_.beforeGroupReply();
    const auto* arts = articlesOf(arg);
    if (arts == nullptr) return c.send("411 No such group " + arg + "\r\n");
    // Selected before any fixed groupReply is sent, so later commands find the group either way.
    // An unknown group leaves the earlier selection alone.
    state->group = arg;
    state->current = 0;
    if (!options_.groupReply.empty())
      return c.send(options_.groupReply + "\r\n");
    // Empty articles are not counted but keep their numbers: {"", "a", "", "b"} gives count 2,
    // first 2, last 4.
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
    // Locked only after article returns, because article takes the same non-recursive mutex
    // itself.
    std::lock_guard<std::mutex> lock(mutex_);
    return !(hasDropped_ && options_.dropInArticle == std::atol(arg.c_str()));
  }
  const auto* arts = articlesOf(state->group);
  if (word == "NEXT") {
    if (options_.nextStuckAt > 0 && state->current >= options_.nextStuckAt) {
      if (++state->stuckNexts > FakeNewsOptions::kMaxStuckNexts) return false;
      state->current = options_.nextStuckAt;
      return c.send(formatString("223 %ld <%ld@fake>\r\n", state->current,
                                 state->current));
    }
    // The search starts after current, which GROUP sets to 0, so {"a", "", "c"} yields 1, then 3,
    // then 421. A 421 leaves current unchanged.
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

void FakeNewsServer::article(ScriptConnection& c, const std::string& word,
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
  // A following NEXT continues from here; refused requests do not move the position.
  state->current = number;
  const std::string& text = (*arts)[static_cast<std::size_t>(number - 1)];
  // The first blank line divides the text: in "A: 1\n\nbody\n" split is 4, HEAD takes 5
  // characters, "A: 1\n", and BODY starts at 6.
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
      wireOf(part);
  // Happens once per server, not per connection: the first request gets half the bytes, and a
  // client that reconnects and asks again gets the whole article.
  if (options_.dropInArticle == number) {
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
