/*
 * Plays one fixed dialogue as the handler of a ScriptServer: play() runs on the connection's
 * thread and walks through the steps, while lines() waits for that thread and returns what the
 * connection recorded.
 */
#include "tests/support/nntp_test_server.h"

#include <utility>

std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

NntpScript::NntpScript(std::string greeting, std::vector<std::string> steps)
    : greeting_(std::move(greeting)),
      steps_(std::move(steps)),
      server_([this](ScriptConnection& c) { play(c); }) {}

void NntpScript::play(ScriptConnection& connection) const {
  if (!greeting_.empty() && !connection.send(withCrLf(greeting_ + "\n"))) {
    return;
  }
  std::string line;
  for (const std::string& step : steps_) {
    if (step == "<close>") {
      connection.drop();
      return;
    }
    std::string answer = step;
    // Only the prefix goes, so "<block><drop>" leaves "<drop>" for the test below.
    if (answer.rfind("<block>", 0) == 0) {
      answer.erase(0, 7);
      while (connection.readLine(&line) && line != ".") {
      }
    } else if (!connection.readLine(&line)) {
      return;
    }
    if (answer == "<drop>") {
      connection.drop();
      return;
    }
    if (!connection.send(withCrLf(answer + "\n"))) return;
  }
  // Returning earlier would make the server drop the connection, and lines sent after the last
  // step would go unrecorded.
  while (connection.readLine(&line)) {
  }
}

std::vector<std::string> NntpScript::lines() {
  server_.waitIdle();
  std::vector<std::string> all = server_.allLines();
  return all;
}
