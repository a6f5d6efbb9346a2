#pragma once
// Test helper: the one NNTP server of the C++ tests, on 127.0.0.1. Every
// connection gets the greeting, then plays the script (one step per client
// line), then serves the groups: MODE READER, GROUP, ARTICLE, HEAD, BODY,
// NEXT, XHDR and QUIT, each group's articles numbered from 1
// (an empty article is a missing number). A server without groups reads
// and records the client's lines after the script, answering nothing.
// Every line each connection sent is recorded. Tests only.
//
// Script steps: an answer sent after reading one line, its lines separated
// by "\n" (every line goes out with "\r\n"), or one of
//   "<drop>"        read the line, then close the connection
//   "<close>"       close at once, without reading (as the first step: a
//                   server that closes before the greeting)
//   "<block>TEXT"   read lines up to a lone "." (an article), then send TEXT
//   "<block><drop>" read the article, then close

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/script_server.h"

struct FakeNntpOptions {
  // Sent first on every connection ("" sends none).
  std::string greeting = "200 fake.test NNRP server ready";
  // Played on every connection before the groups are served.
  std::vector<std::string> script;
  // Answer to GROUP instead of the computed one ("" for computed).
  std::string groupReply;
  bool hasXhdr = true;
  // The connection drops in the middle of this article (0: none), once.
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

class FakeNntpServer {
 public:
  using Groups = std::map<std::string, std::vector<std::string>>;
  // A news server with groups.
  explicit FakeNntpServer(Groups groups, FakeNntpOptions options = {});
  // A scripted dialogue: greeting, then steps, then silence.
  FakeNntpServer(std::string greeting, std::vector<std::string> steps);

  int port() const { return server_.port(); }
  // Waits for every connection to end (the clients must have closed);
  // then all lines of all connections, CR LF removed, connection after
  // connection.
  std::vector<std::string> lines();
  std::vector<std::vector<std::string>> sessions();
  // How many ARTICLE, HEAD or BODY commands named this number.
  int requestsFor(long number);

 private:
  struct State {
    std::string group;
    long current = 0;
    int stuckNexts = 0;
  };
  static FakeNntpOptions scripted(std::string greeting,
                                  std::vector<std::string> steps);
  void serve(ScriptConnection& connection);
  // False when the connection ended.
  bool playScript(ScriptConnection& connection);
  bool command(ScriptConnection& connection, const std::string& line,
               State* state);
  void article(ScriptConnection& connection, const std::string& word,
               long number, State* state);
  const std::vector<std::string>* articlesOf(const std::string& group) const;

  const Groups groups_;
  const FakeNntpOptions options_;
  std::mutex mutex_;
  bool hasDropped_ = false;  // Guarded by mutex_.
  ScriptServer server_;
};

// An article with a Subject and Message-ID of number, a body of lines.
std::string makeArticle(const std::string& subject, int number,
                        const std::string& extraHeaders = "",
                        const std::string& body = "body\n");
