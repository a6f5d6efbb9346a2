#pragma once
// Test helper: a scripted NNTP server on 127.0.0.1 that plays one dialogue.
// It sends the greeting, then takes one step per client line: reads the
// line and sends the step's answer, lines separated by "\n"; every line
// goes out with "\r\n". Special steps:
//   "<drop>"        read the line, then close the connection
//   "<close>"       close at once, without reading (as the first step: a
//                   server that closes before the greeting)
//   "<block>TEXT"   read lines up to a lone "." (an article), then send TEXT
//   "<block><drop>" read the article, then close
// After the last step it reads (and records) lines until the client closes.

#include <string>
#include <vector>

#include "tests/support/script_server.h"

class NntpScript {
 public:
  NntpScript(std::string greeting, std::vector<std::string> steps);

  int port() const { return server_.port(); }
  // Every line the client sent, CR LF removed; waits for the dialogue to
  // end (the client must have closed).
  std::vector<std::string> lines();

 private:
  void play(ScriptConnection& connection) const;

  std::string greeting_;
  std::vector<std::string> steps_;
  ScriptServer server_;
};

// text with every "\n" as "\r\n".
std::string withCrLf(const std::string& text);
