#pragma once
// A POP3 mailbox on 127.0.0.1 for tests and benchmarks: a ScriptServer whose
// handler speaks RFC 1939 (USER, PASS, APOP, STAT, RETR, DELE, QUIT) over a
// shared mailbox. DELE marks, QUIT commits, a connection that ends without
// QUIT changes nothing, as a real server does. Faults are injected per
// command by a hook. Tests only.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/script_server.h"

class FakePop3Server {
 public:
  // What the fault hook makes of one command.
  struct Fault {
    // Raw bytes sent instead of the normal answer (CR LF written out).
    std::string reply;
    // Close the connection after sending reply.
    bool drop = false;
  };
  // Called for every command line with the connection's number (from 0);
  // nullopt lets the mailbox answer normally.
  using FaultHook =
      std::function<std::optional<Fault>(const std::string& line, int session)>;

  // The RFC 1939 APOP example: this greeting, user and password give the
  // digest kApopDigest.
  static constexpr const char* kApopGreeting =
      "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";
  static constexpr const char* kApopUser = "mrose";
  static constexpr const char* kApopPassword = "tanstaaf";
  static constexpr const char* kApopDigest = "c4c9334bac560ecc979e58001b3e22fb";

  // messages: the texts of the mailbox, lines ended by "\n" (sent with CR
  // LF and dot-stuffed).
  explicit FakePop3Server(std::vector<std::string> messages,
                          std::string greeting = kApopGreeting);

  int port() const { return server_.port(); }
  void setFaultHook(FaultHook hook);
  // The messages still on the server (after the committed deletions).
  std::vector<std::string> messages() const;
  // The lines each connection sent, in connection order.
  std::vector<std::vector<std::string>> sessions() const {
    return server_.sessions();
  }
  std::vector<std::string> allLines() const { return server_.allLines(); }
  int connectionCount() const { return server_.connectionCount(); }
  // Waits until every connection so far has been handled.
  void waitIdle() { server_.waitIdle(); }

  // The wire form of a message: CR LF line ends, dot-stuffed, "." line.
  static std::string wireForm(const std::string& message);

 private:
  void serve(ScriptConnection& connection);
  // Answers one command; false ends the connection.
  bool answer(ScriptConnection& connection, const std::string& line,
              std::vector<bool>* deleted, bool* isLoggedIn, std::string* user);

  mutable std::mutex mutex_;
  std::vector<std::string> messages_;  // Guarded by mutex_.
  FaultHook hook_;                     // Guarded by mutex_.
  int nextSession_ = 0;                // Guarded by mutex_.
  std::string greeting_;
  // Last member: its destructor joins the handlers that use the ones above.
  ScriptServer server_;
};
