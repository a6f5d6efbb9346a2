#pragma once
// Test helper: an in-memory NNTP reader server on 127.0.0.1 for the tests of
// news/. Serves MODE READER, GROUP, ARTICLE, HEAD, BODY, NEXT, XHDR and QUIT
// on every connection, numbering each group's articles from 1 (an empty
// article is a missing number), and records every line each connection
// sent. Tests only.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/script_server.h"

struct FakeNewsOptions {
  // Answer to GROUP instead of the computed one ("" for computed).
  std::string groupReply;
  bool hasXhdr = true;
  // The connection drops in the middle of this article (0: none).
  long dropInArticle = 0;
  // Further connections beyond this count are closed at once (0: none).
  int maxConnections = 0;
  // Runs on the connection's thread before each GROUP is answered (empty:
  // answered at once). A test holds the fetch there until the client has
  // reached the state it wants to see at the end.
  std::function<void()> beforeGroupReply;
  // NEXT never moves past this number: once there, it answers 223 with
  // this number again (0: NEXT works). After kMaxStuckNexts such answers
  // on one connection the connection drops, so a client that keeps asking
  // ends instead of hanging its test.
  long nextStuckAt = 0;
  static constexpr int kMaxStuckNexts = 100;
};

class FakeNewsServer {
 public:
  using Groups = std::map<std::string, std::vector<std::string>>;
  explicit FakeNewsServer(Groups groups, FakeNewsOptions options = {});

  int port() const { return server_.port(); }
  // Waits for every connection to end; then all lines of all connections.
  std::vector<std::string> allLines();
  std::vector<std::vector<std::string>> sessions();
  // How many ARTICLE, HEAD or BODY commands named this group's number.
  int requestsFor(long number);

 private:
  struct State {
    std::string group;
    long current = 0;
    int stuckNexts = 0;
  };
  void serve(ScriptConnection& connection);
  bool command(ScriptConnection& connection, const std::string& line,
               State* state);
  void article(ScriptConnection& connection, const std::string& word,
               long number, State* state);
  const std::vector<std::string>* articlesOf(const std::string& group) const;

  const Groups groups_;
  const FakeNewsOptions options_;
  std::mutex mutex_;
  bool hasDropped_ = false;  // Guarded by mutex_.
  ScriptServer server_;
};

// An article with a Subject and Message-ID of number, a body of lines.
std::string makeArticle(const std::string& subject, int number,
                        const std::string& extraHeaders = "",
                        const std::string& body = "body\n");
