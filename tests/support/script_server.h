#pragma once
// A scripted TCP server on 127.0.0.1 for unit tests of the protocol clients.
// Each accepted connection runs the test's handler on its own thread with a
// ScriptConnection that reads lines (recording every one) and sends raw
// bytes. The server listens on an ephemeral port from construction until
// destruction, which closes every connection and joins every thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// One accepted connection, seen from the server's side.
class ScriptConnection {
 public:
  explicit ScriptConnection(int descriptor) : descriptor_(descriptor) {}
  ~ScriptConnection();
  ScriptConnection(const ScriptConnection&) = delete;
  ScriptConnection& operator=(const ScriptConnection&) = delete;

  // Sends bytes exactly as given ("\r\n" written out). False if the client
  // is gone.
  bool send(std::string_view bytes);
  // Reads one line sent by the client, without its CR LF, and records it.
  // False once the client has closed (or after 10 s of silence).
  bool readLine(std::string* line);
  // Appends to *bytes what arrived and was not read as lines yet, or else
  // the next bytes to arrive, unrecorded (for a test that speaks a binary
  // layer). False once the client has closed (or after 10 s of silence).
  bool receive(std::string* bytes);
  // Reads lines up to a lone "." (recorded too); the lines without the dot.
  bool readBlock(std::vector<std::string>* lines);
  // Ends the connection at once (the client sees the close).
  void drop();
  // Shuts the connection down from another thread; the reader wakes.
  void interrupt();
  // Every line the client sent so far.
  std::vector<std::string> lines() const;

 private:
  // Appends the next bytes to arrive to pending_; false once the client
  // has closed or after 10 s of silence.
  bool receivePending();

  std::atomic<int> descriptor_;
  std::mutex closeMutex_;  // held by interrupt() and drop()
  std::string pending_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // Guarded by mutex_.
};

class ScriptServer {
 public:
  using Handler = std::function<void(ScriptConnection&)>;

  // Starts listening; every connection gets handler. With maxConnections > 0,
  // connections beyond that count are accepted and closed at once.
  explicit ScriptServer(Handler handler, int maxConnections = 0);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  // Waits (up to 10 s) until every handler started so far has returned.
  void waitIdle();
  // The lines each connection sent, in the order connections came.
  std::vector<std::vector<std::string>> sessions() const;
  // All lines of all connections, connection after connection.
  std::vector<std::string> allLines() const;
  int connectionCount() const;

 private:
  void acceptLoop();

  Handler handler_;
  int maxConnections_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptConnection>> connections_;
  std::vector<std::thread> threads_;
  int running_ = 0;  // handlers still running. Guarded by mutex_.
  std::condition_variable idle_;
  bool isStopping_ = false;
};
