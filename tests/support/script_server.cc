/*
 * Runs one accept thread and one handler thread per accepted connection. acceptLoop() records each
 * connection and starts its handler, which reads through the buffer pending_ that readLine() and
 * receive() share. The server's mutex_ guards the connection list and the count of running
 * handlers, and each connection has its own locks for its recorded lines and for closing.
 * Connections stay listed after they end, so a test can still ask for their lines.
 */
#include "tests/support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {
// Limits one wait for bytes, not a whole line: a line that arrives in pieces gets a new wait for
// each.
constexpr int kReadTimeoutMs = 10000;
}

ScriptConnection::~ScriptConnection() { drop(); }

bool ScriptConnection::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process. One call may take only part of the bytes, hence the loop.
    ssize_t put = ::send(descriptor_, bytes.data() + done, bytes.size() - done,
                         MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool ScriptConnection::readLine(std::string* line) {
  for (;;) {
    // One receive may bring several lines or part of one. From "GROUP a\r\nNE" this returns "GROUP
    // a" and keeps "NE" until its line feed arrives.
    std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, newline + 1);
      // Only the record is locked, because a test may call lines() while the handler is reading.
      // pending_ has no lock, so one thread at a time must do the reading.
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(*line);
      return true;
    }
    if (!receivePending()) return false;
  }
}

bool ScriptConnection::receivePending() {
  // poll() ignores a negative descriptor and would sit out the whole timeout after a drop().
  if (descriptor_ < 0) return false;
  pollfd p{descriptor_.load(), POLLIN, 0};
  if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
  char chunk[65536];
  ssize_t got = ::recv(descriptor_, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

bool ScriptConnection::receive(std::string* bytes) {
  if (pending_.empty() && !receivePending()) return false;
  bytes->append(pending_);
  pending_.clear();
  return true;
}

bool ScriptConnection::readBlock(std::vector<std::string>* lines) {
  lines->clear();
  std::string line;
  while (readLine(&line)) {
    if (line == ".") return true;
    lines->push_back(line);
  }
  return false;
}

// interrupt and drop run on different threads; the lock keeps interrupt
// from shutting down a descriptor number that drop has closed and the
// system has given to another socket meanwhile.
void ScriptConnection::interrupt() {
  std::lock_guard<std::mutex> guard(closeMutex_);
  int fd = descriptor_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ScriptConnection::drop() {
  std::lock_guard<std::mutex> guard(closeMutex_);
  // The exchange lets only the first drop() close the descriptor; later ones, such as the
  // destructor's, find -1 and return.
  int fd = descriptor_.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::vector<std::string> ScriptConnection::lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

ScriptServer::ScriptServer(Handler handler, int maxConnections)
    : handler_(std::move(handler)), maxConnections_(maxConnections) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 64);
  // The address was bound with port 0, so the system picked a free one, which is read back here.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started in the body, when all members exist: acceptLoop() uses mutex_ and others declared
  // after acceptThread_.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    isStopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  // After this join nothing adds to connections_ or threads_, so the loops below need no lock.
  // Holding mutex_ while joining the handlers would deadlock, since each takes it to finish.
  acceptThread_.join();
  ::close(listener_);
  // Wake every handler still reading; each closes its own connection.
  for (auto& c : connections_) c->interrupt();
  for (std::thread& t : threads_) t.join();
}

void ScriptServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    // A connection may be accepted just before the listener shuts down; it must not start a
    // handler now.
    if (isStopping_) {
      ::close(fd);
      return;
    }
    // Ended connections still count: with a limit of 1, a second client is refused even after the
    // first has left.
    if (maxConnections_ > 0 &&
        static_cast<int>(connections_.size()) >= maxConnections_) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<ScriptConnection>(fd);
    connections_.push_back(connection);
    // Counted before the thread starts, so waitIdle() cannot miss a handler that has yet to run.
    ++running_;
    threads_.emplace_back([this, connection] {
      handler_(*connection);
      connection->drop();
      std::lock_guard<std::mutex> inner(mutex_);
      --running_;
      idle_.notify_all();
    });
  }
}

void ScriptServer::waitIdle() {
  std::unique_lock<std::mutex> guard(mutex_);
  // Returns at once if no connection has been accepted yet, and returns normally after the timeout
  // even if handlers are still running.
  idle_.wait_for(guard, std::chrono::seconds(10),
                 [this] { return running_ == 0; });
}

std::vector<std::vector<std::string>> ScriptServer::sessions() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::vector<std::string>> result;
  // Locks each connection's own mutex while holding the server's; readLine() takes only the
  // former, so the two cannot deadlock.
  for (const auto& c : connections_) result.push_back(c->lines());
  return result;
}

std::vector<std::string> ScriptServer::allLines() const {
  std::vector<std::string> all;
  for (const auto& s : sessions()) all.insert(all.end(), s.begin(), s.end());
  return all;
}

int ScriptServer::connectionCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Includes connections that have ended, but not those refused over the limit.
  return static_cast<int>(connections_.size());
}
