// The TCP line channel. Every connection sets TCP_NODELAY and re-arms
// TCP_QUICKACK before a receive that follows a receive: a
// one-command-at-a-time dialogue with a server that writes its answer in
// two pieces would otherwise wait for a delayed acknowledgement on every
// exchange. Neither changes a byte.
//
// The re-arm waits until just before the next receive, and only a receive
// that follows a receive with nothing sent in between re-arms (the rest of
// a long answer, or an answer's second piece): it acknowledges what came
// at once, before the wait. Arming quick-ACK acknowledges whatever is
// still unacknowledged, so done right after a receive it would send a
// segment of its own in the middle of the exchange; and armed before the
// answer to a command, it makes the answer's acknowledgement a segment of
// its own too (4 more segments per mail over SMTP, a third more), where
// the next command carries it anyway. A send carries the acknowledgement
// of everything received so far.
//
// Abort: abortAll sets a flag that every operation tests before and after
// each send and receive, shuts down every open descriptor (which wakes
// receivers blocked in other threads) and closes them. A thread that finds
// the flag set closes its connection and fails; the main thread first
// pauses 2 seconds, the news workers end their job at once.
//
// TLS sits below everything else: receiveRaw and sendRaw are the only
// places that read or write the descriptor, and they go through the
// connection's TlsLink when it runs TLS, so line reading, text mode, the
// counters and the abort work the same above them. abortAll only shuts the
// descriptor down, which ends a blocked TLS receive; the link itself
// belongs to the thread that uses the connection and is freed by it.
//
// Compression (NNTP's COMPRESS DEFLATE) sits between the two: receiveRaw
// and sendRaw inflate and deflate, receiveWire and sendWire below them do
// the I/O. Sent bytes wait in the compressor until the next receive
// flushes them with a sync flush, so a batch of commands
// goes out as one compressed piece and nothing waits for an answer to a
// command still held back.

#include "base/line_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/line_ends.h"
#include "base/locks.h"
#include "base/no_destructor.h"
#include "base/program.h"
#include "base/thread.h"
#include "base/tls_link.h"

namespace {

// The receive buffer; larger than the 4096 bytes callers ask for, so that
// a fast server fills it in few receives.
constexpr std::size_t kMinReceiveBytes = 64 * 1024;
// abortAll closes what is still open in up to this many passes.
constexpr int kAbortPasses = 20;
constexpr int kAbortPassMilliseconds = 100;
constexpr int kAbortPollMilliseconds = 2;
// A thread that closes a connection still being connected by another
// thread waits in steps of this size.
constexpr int kCloseWaitMilliseconds = 100;
// After an abort the main thread is held this long on a failed operation.
constexpr int kAbortPauseMilliseconds = 2000;

std::atomic<bool> gAborted{false};
std::atomic<unsigned long> gTotalReceived{0};
std::atomic<unsigned long> gTotalSent{0};

// Descriptors that belong to an open LineSocket. Guarded by libraryLock().
// Never destroyed: a worker may still close its connection while another
// thread ends the process with exit().
std::set<int>& openDescriptors() {
  static NoDestructor<std::set<int>> descriptors;
  return descriptors.value;
}

void markOpen(int descriptor) {
  MutexLock lock(libraryLock());
  openDescriptors().insert(descriptor);
}

// The descriptors that abortAll took from threads which had not closed
// them in time: each number holds /dev/null until its owner closes it.
// Guarded by libraryLock().
std::set<int>& retiredDescriptors() {
  static NoDestructor<std::set<int>> descriptors;
  return descriptors.value;
}

// Closes descriptor if it is still marked open (or retired). Returns true
// if it was.
bool closeIfOpen(int descriptor) {
  MutexLock lock(libraryLock());
  if (openDescriptors().erase(descriptor) == 0 &&
      retiredDescriptors().erase(descriptor) == 0)
    return false;
  int saved = errno;
  ::close(descriptor);
  errno = saved;
  return true;
}

// Takes descriptor, still marked open, from the thread that owns it: the
// connection is closed and every later operation of that thread on the
// number fails at once, but the number stays taken until the owner closes
// it, so that a file opened meanwhile cannot get it (and with it that
// thread's late writes). Returns true if it was open.
bool retireIfOpen(int descriptor) {
  MutexLock lock(libraryLock());
  if (openDescriptors().erase(descriptor) == 0) return false;
  int saved = errno;
  const int dead = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup3 closes the connection and puts /dev/null in its place in one step.
  if (dead >= 0 && ::dup3(dead, descriptor, O_CLOEXEC) == descriptor) {
    retiredDescriptors().insert(descriptor);
  } else {
    ::close(descriptor);
  }
  if (dead >= 0) ::close(dead);
  errno = saved;
  return true;
}

// Resolves host to an IPv4 address in host byte order. A failed lookup
// sets errno EINVAL and *failure to the resolver's reason ("Name or service
// not known").
bool resolveHost(const char* host, uint32_t* address, std::string* failure) {
  if (host == nullptr || *host == '\0') {
    errno = EINVAL;
    return false;
  }
  if (std::optional<uint32_t> dotted = parseDottedAddress(host)) {
    *address = *dotted;
    return true;
  }
  MutexLock lock(hostLookupLock());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(host, nullptr, &hints, &found);
  if (status != 0)
    status = ::getaddrinfo(host, nullptr, &hints, &found);  // once more
  if (status != 0) {
    *failure = status == EAI_SYSTEM ? systemErrorText(errno)
                                    : std::string(::gai_strerror(status));
    errno = EINVAL;
    return false;
  }
  bool isIpv4 = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    *address =
        ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    isIpv4 = true;
    break;
  }
  ::freeaddrinfo(found);
  if (!isIpv4) errno = EPROTOTYPE;
  return isIpv4;
}

// A port number outside 1 .. kMaxPort names no TCP port; it is refused
// rather than cut to 16 bits, which would reach some other port.
constexpr long kMaxPort = 65535;

// The port for service: port if positive, the number service begins with,
// or the service table's entry. Returns -1 with errno ENOENT if the service
// is unknown, EINVAL if the number is no TCP port.
int resolvePort(const char* service, const char* protocol, int port) {
  long number = port;
  if (number <= 0 && service != nullptr && service[0] >= '0' &&
      service[0] <= '9') {
    errno = 0;
    number = std::strtol(service, nullptr, 10);  // LONG_MAX when too long
    if (errno == ERANGE) number = kMaxPort + 1;
    if (number <= 0) number = kMaxPort + 1;  // "0": no port either
  }
  if (number > 0) {
    if (number > kMaxPort) {
      errno = EINVAL;
      return -1;
    }
    return static_cast<int>(number);
  }
  MutexLock lock(serviceLookupLock());
  servent entry;
  servent* found = nullptr;
  char scratch[1024];
  if (service != nullptr &&
      ::getservbyname_r(service, protocol ? protocol : "tcp", &entry, scratch,
                        sizeof scratch, &found) == 0 &&
      found != nullptr)
    return ntohs(static_cast<uint16_t>(found->s_port));
  errno = ENOENT;
  return -1;
}

// Descriptor 0 means "not connected", and 1 and 2 are the console: a
// process started with them closed must not get a socket there.
constexpr int kFirstSocketDescriptor = 3;

// Moves fd to a number of at least kFirstSocketDescriptor. Returns the new
// descriptor, or -1 with errno set.
int moveAboveConsole(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstSocketDescriptor);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// Finishes a connect that a signal interrupted. The connection goes on in
// the background (POSIX), and calling connect() again would fail with
// EALREADY: wait until the socket is writable and take the outcome from
// SO_ERROR. Returns 0, or -1 with errno set (ECONNABORTED after an abort).
int awaitInterruptedConnect(int fd) {
  for (;;) {
    if (gAborted.load()) {
      errno = ECONNABORTED;
      return -1;
    }
    pollfd wanted{fd, POLLOUT, 0};
    const int ready = ::poll(&wanted, 1, -1);  // abortAll's shutdown wakes it
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return -1;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

void setOption(int descriptor, int level, int option) {
  int on = 1;
  (void)::setsockopt(descriptor, level, option, &on, sizeof on);  // speed only
}

std::string dottedText(uint32_t a) {
  return formatString("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                      a & 0xff);
}

}  // namespace

std::optional<uint32_t> parseDottedAddress(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  uint64_t parts[4];
  int count = 0;
  std::size_t at = 0;
  for (;;) {
    if (count == 4 || at >= text.size()) return std::nullopt;
    unsigned base = 10;
    if (text[at] == '0') {
      base = 8;
      if (at + 1 < text.size() &&
          (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
      }
    }
    uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] != '.'; ++at, ++digits) {
      char c = text[at];
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
      if (digit >= base) return std::nullopt;
      value = value * base + digit;
      if (value > 0xffffffffULL) return std::nullopt;
    }
    if (digits == 0 && base != 8) return std::nullopt;  // "0" alone is octal 0
    parts[count++] = value;
    if (at >= text.size()) break;
    ++at;  // past '.'
  }
  // The last part fills the bytes the earlier parts leave.
  uint64_t address = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    address |= parts[i] << (24 - 8 * i);
  }
  int lastBits = 32 - 8 * (count - 1);
  uint64_t last = parts[count - 1];
  if (lastBits < 32 && last >= (1ULL << lastBits)) return std::nullopt;
  return static_cast<uint32_t>(address | last);
}

LineSocket::~LineSocket() {
  int state = state_.load();
  if (state == kConnected || state == kShutDown || state == kConnecting)
    release();
}

int LineSocket::connect(const char* host, const char* service,
                        const char* protocol, int port, bool textMode,
                        std::size_t bufferSize, bool useTls) {
  if (state_.load() != kNew && state_.load() != kClosed) close();
  state_ = kConnecting;
  descriptor_ = 0;
  tlsFailure_.clear();
  connectFailure_.clear();
  if (gAborted.load()) {
    // The run is ending: no new connection goes out (no lookup, no
    // traffic); the caller sees what a connection closed at once gives.
    release();
    (void)abortCheck();
    return 0;
  }
  uint32_t address = 0;
  int portNumber = -1;
  int fd = -1;
  std::string lookupFailure;
  bool isReady = resolveHost(host, &address, &lookupFailure) &&
                 (portNumber = resolvePort(service, protocol, port)) > 0;
  if (isReady) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && fd < kFirstSocketDescriptor) fd = moveAboveConsole(fd);
    isReady = fd >= 0;
  }
  if (isReady) {
    descriptor_ = fd;
    markOpen(fd);  // from here on abortAll can wake the connect
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(portNumber));
    peer.sin_addr.s_addr = htonl(address);
    if (gAborted.load()) {
      // abortAll came after the check above: do not start the connect it
      // could no longer wake.
      release();
      (void)abortCheck();
      return 0;
    }
    int status = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (status != 0 && errno == EINTR) status = awaitInterruptedConnect(fd);
    isReady = status == 0;
  }
  if (!isReady) {
    const int error = errno;
    connectFailure_ =
        lookupFailure.empty() ? systemErrorText(error) : lookupFailure;
    release();
    (void)abortCheck();  // pauses the main thread after an abort
    errno = error;
    return -1;
  }
  setOption(fd, IPPROTO_TCP, TCP_NODELAY);
  isTextMode_ = textMode;
  hasEnded_ = false;
  pendingCr_ = false;
  isQuickAckDue_ = false;
  buffer_.resize(std::max(bufferSize, kMinReceiveBytes));
  fill_ = pos_ = 0;
  received_ = sent_ = 0;
  wireReceived_ = wireSent_ = 0;
  host_ = host;
  service_ = service ? service : "";
  protocol_ = protocol ? protocol : "";
  address_ = address;
  // The handshake runs while the state still says connecting, so that a
  // close from another thread waits for it.
  if (useTls && !handshake()) {
    const int error = gAborted.load() ? ECONNABORTED : EPROTO;
    release();
    if (abortCheck()) return 0;
    errno = error;
    return -1;
  }
  state_ = kConnected;
  if (abortCheck()) return 0;
  return fd;
}

bool LineSocket::handshake() {
  // A host given as an address is checked against the certificate's IP
  // addresses.
  const std::string ipAddress =
      parseDottedAddress(host_).has_value() ? dottedText(address_) : "";
  tls_ = TlsLink::start(descriptor_, host_, ipAddress, &LineSocket::isAborted,
                        &tlsFailure_);
  return tls_ != nullptr;
}

bool LineSocket::startTls() {
  tlsFailure_.clear();
  if (abortCheck()) return false;
  if (state_.load() != kConnected || tls_ != nullptr) {
    errno = ENOTCONN;
    return false;
  }
  // Whatever arrived before the switch was not protected by TLS: an
  // attacker could have put it there.
  fill_ = pos_ = 0;
  pendingCr_ = false;
  if (handshake()) return true;
  const int error = gAborted.load() ? ECONNABORTED : EPROTO;
  close();
  if (abortCheck()) return false;
  errno = error;
  return false;
}

bool LineSocket::startCompression() {
  if (abortCheck()) return false;
  if (state_.load() != kConnected || deflate_ != nullptr) {
    errno = ENOTCONN;
    return false;
  }
  if (pos_ < fill_ || pendingCr_) {
    // The server spoke before it could know that we switch.
    close();
    errno = EPROTO;
    return false;
  }
  deflate_ = DeflateLink::start();
  if (deflate_ != nullptr) return true;
  errno = ENOMEM;
  return false;
}

ssize_t LineSocket::receiveRaw(char* data, std::size_t size,
                               bool* hasReadDescriptor) {
  if (deflate_ != nullptr)
    return receiveCompressed(data, size, hasReadDescriptor);
  return receiveWire(data, size, hasReadDescriptor);
}

ssize_t LineSocket::sendRaw(const char* data, std::size_t size) {
  if (deflate_ == nullptr) return sendWire(data, size);
  std::string compressed;
  if (!deflate_->compress(data, size, false, &compressed)) {
    errno = EPROTO;
    return -1;
  }
  return sendAllWire(compressed) ? static_cast<ssize_t>(size) : -1;
}

ssize_t LineSocket::receiveWire(char* data, std::size_t size,
                                bool* hasReadDescriptor) {
  *hasReadDescriptor = true;
  const ssize_t got = tls_ == nullptr
                          ? ::recv(descriptor_, data, size, 0)
                          : tls_->receive(data, size, hasReadDescriptor);
  if (got > 0) wireReceived_ += static_cast<unsigned long>(got);
  return got;
}

ssize_t LineSocket::sendWire(const char* data, std::size_t size) {
  const ssize_t put = tls_ == nullptr
                          ? ::send(descriptor_, data, size, MSG_NOSIGNAL)
                          : tls_->send(data, size);
  if (put > 0) wireSent_ += static_cast<unsigned long>(put);
  return put;
}

ssize_t LineSocket::receiveCompressed(char* data, std::size_t size,
                                      bool* hasReadDescriptor) {
  *hasReadDescriptor = false;
  for (;;) {
    if (deflate_->hasInput()) {
      const ssize_t made = deflate_->decompress(data, size);
      if (made != 0) return made;
    }
    bool hasRead = false;
    const ssize_t got =
        receiveWire(deflate_->inputRoom(), deflate_->inputRoomSize(), &hasRead);
    if (hasRead) *hasReadDescriptor = true;
    if (got <= 0) return got;
    deflate_->addInput(static_cast<std::size_t>(got));
  }
}

bool LineSocket::sendAllWire(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = sendWire(bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR && !gAborted.load()) continue;
    if (put <= 0 || gAborted.load()) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool LineSocket::flush() {
  if (deflate_ == nullptr || !deflate_->hasUnflushed()) return true;
  std::string compressed;
  if (!deflate_->compress(nullptr, 0, true, &compressed)) {
    errno = EPROTO;
    return false;
  }
  return sendAllWire(compressed);
}

void LineSocket::release() {
  deflate_.reset();
  tls_.reset();
  if (descriptor_ > 0) (void)closeIfOpen(descriptor_);
  descriptor_ = 0;
  host_.clear();
  service_.clear();
  protocol_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
  fill_ = pos_ = 0;
  state_ = kClosed;
}

void LineSocket::close() {
  while (state_.load() == kConnecting && !gAborted.load())
    sleepMilliseconds(kCloseWaitMilliseconds);
  int state = state_.load();
  if (state == kConnecting) {
    // Aborted while another thread connects: abortAll closes the
    // descriptor, and that thread releases the rest.
    return;
  }
  if (state == kConnected || state == kShutDown) release();
  state_ = kClosed;
}

bool LineSocket::abortCheck() {
  if (!gAborted.load()) return false;
  if (state_.load() != kConnecting) close();
  const int pause = abortPauseMilliseconds();
  if (pause > 0) sleepMilliseconds(pause);
  errno = ECONNABORTED;
  return true;
}

int LineSocket::abortPauseMilliseconds() {
  return isMainThread() ? kAbortPauseMilliseconds : 0;
}

ssize_t LineSocket::send(const char* data, std::size_t count) {
  sent_ += count;
  gTotalSent += count;
  if (count == 0) return 0;
  if (abortCheck() || state_.load() != kConnected) return -1;
  std::string translated;
  const char* out = data;
  std::size_t length = count;
  const char* lf =
      isTextMode_ ? static_cast<const char*>(std::memchr(data, '\n', count))
                  : nullptr;
  if (lf != nullptr) {
    // The runs between line feeds are copied whole.
    translated.reserve(count + count / 16 + 2);
    const char* at = data;
    const char* const end = data + count;
    while (lf != nullptr) {
      translated.append(at, static_cast<std::size_t>(lf - at));
      translated.append("\r\n");
      at = lf + 1;
      lf = static_cast<const char*>(
          std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    }
    translated.append(at, static_cast<std::size_t>(end - at));
    out = translated.data();
    length = translated.size();
  }
  std::size_t done = 0;
  while (done < length) {
    ssize_t put = sendRaw(out + done, length - done);
    if (put < 0 && errno == EINTR && !gAborted.load()) continue;
    if (abortCheck() || put <= 0) return -1;
    done += static_cast<std::size_t>(put);
  }
  // The bytes sent (or, compressed, flushed before the next receive) carry
  // the acknowledgement: the answer's may wait for the next command.
  isQuickAckDue_ = false;
  return static_cast<ssize_t>(count);
}

ssize_t LineSocket::printf(const char* format, ...) {
  if (state_.load() != kConnected) return -1;
  va_list args;
  va_start(args, format);
  std::string text = formatLimitedV(format, args);
  va_end(args);
  return send(text.data(), text.size());
}

bool LineSocket::fillBuffer() {
  if (state_.load() != kConnected || hasEnded_) return false;
  if (!flush()) {
    if (abortCheck()) return false;
    hasEnded_ = true;  // the commands did not go out: no answer will come
    return false;
  }
  for (;;) {
    if (abortCheck()) return false;
    std::size_t offset = pendingCr_ ? 1 : 0;
    if (isQuickAckDue_) {
      setOption(descriptor_, IPPROTO_TCP, TCP_QUICKACK);
      isQuickAckDue_ = false;
    }
    ssize_t got;
    bool hasReadDescriptor = false;
    do {
      got = receiveRaw(buffer_.data() + offset, buffer_.size() - offset,
                       &hasReadDescriptor);
    } while (got < 0 && errno == EINTR && !gAborted.load());
    if (abortCheck()) return false;
    if (got <= 0) {
      // A peer that just closed leaves errno as it was; callers report
      // the end with strerror, so say what happened.
      if (got == 0) errno = ECONNRESET;
      hasEnded_ = true;
      return false;
    }
    // Linux clears quick-ACK mode; data that TLS had read ahead earlier
    // brought no segment to acknowledge.
    if (hasReadDescriptor) isQuickAckDue_ = true;
    std::size_t total = offset + static_cast<std::size_t>(got);
    if (pendingCr_) buffer_[0] = '\r';
    pendingCr_ = false;
    std::size_t length = total;
    if (isTextMode_) {
      // CR LF becomes LF; a CR at the end may pair with the next receive.
      length = translateCrLf(buffer_.data(), total);
      if (length > 0 && buffer_[length - 1] == '\r') {
        pendingCr_ = true;
        --length;
      }
    }
    if (length == 0) continue;
    fill_ = length;
    pos_ = 0;
    received_ += length;
    gTotalReceived += length;
    return true;
  }
}

bool LineSocket::waitReadable(int milliseconds) {
  // Inside TLS or the inflater bytes may wait that poll cannot see.
  if (pos_ < fill_ || tls_ != nullptr || deflate_ != nullptr) return true;
  if (state_.load() != kConnected || hasEnded_) return true;
  for (;;) {
    pollfd wanted{descriptor_, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, milliseconds);
    if (ready > 0) return true;  // data, the end, or an error to read
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR || gAborted.load()) return true;  // the read says
  }
}

bool LineSocket::readLine(std::string* line, std::size_t maxChars) {
  bool isTerminated = false;
  return readLine(line, maxChars, &isTerminated);
}

LineSocket::LinePiece LineSocket::readLinePiece(std::string_view* piece) {
  *piece = std::string_view();
  if (pos_ >= fill_ && !fillBuffer()) return LinePiece::Ended;
  const char* begin = buffer_.data() + pos_;
  const std::size_t available = fill_ - pos_;
  const char* newline =
      static_cast<const char*>(std::memchr(begin, '\n', available));
  if (newline == nullptr) {
    *piece = std::string_view(begin, available);
    pos_ = fill_;
    return LinePiece::Part;
  }
  *piece = std::string_view(begin, static_cast<std::size_t>(newline - begin));
  pos_ += piece->size() + 1;
  return LinePiece::Last;
}

bool LineSocket::readLine(std::string* line, std::size_t maxChars,
                          bool* isTerminated) {
  line->clear();
  *isTerminated = false;
  if (maxChars == 0) return false;
  bool isSkipping = false;
  for (;;) {
    if (pos_ >= fill_ && !fillBuffer()) return !line->empty();
    const char* begin = buffer_.data() + pos_;
    std::size_t available = fill_ - pos_;
    const char* newline =
        static_cast<const char*>(std::memchr(begin, '\n', available));
    std::size_t segment =
        newline ? static_cast<std::size_t>(newline - begin) : available;
    // Append the runs between dropped CR and NUL bytes, up to the cut.
    for (std::size_t i = 0; i < segment && !isSkipping;) {
      std::size_t run = i;
      while (run < segment && begin[run] != '\r' && begin[run] != '\0') ++run;
      std::size_t room = maxChars - line->size();
      line->append(begin + i, std::min(run - i, room));
      if (line->size() >= maxChars) isSkipping = true;
      i = run + 1;
    }
    pos_ += segment;
    if (newline != nullptr) {
      ++pos_;
      *isTerminated = true;
      return true;
    }
  }
}

std::string LineSocket::localHostName() const {
  MutexLock lock(localNameLock());
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (descriptor_ <= 0 ||
      ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&local),
                    &length) != 0)
    return "0.0.0.0";
  char name[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&local), length, name,
                    sizeof name, nullptr, 0, NI_NAMEREQD) == 0)
    return name;
  uint32_t a = ntohl(local.sin_addr.s_addr);
  return formatString("%d.%d.%d.%d", static_cast<int>(a >> 24),
                      static_cast<int>((a >> 16) & 0xff),
                      static_cast<int>((a >> 8) & 0xff),
                      static_cast<int>(a & 0xff));
}

void LineSocket::abortAll() {
  gAborted = true;
  {
    MutexLock lock(libraryLock());
    for (int fd : openDescriptors()) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      (void)::shutdown(fd, SHUT_RDWR);  // wakes a receive blocked elsewhere
    }
  }
  for (int pass = 0; pass < kAbortPasses; ++pass) {
    std::set<int> remaining;
    {
      MutexLock lock(libraryLock());
      remaining = openDescriptors();
    }
    // Nothing left open (the usual end of a run): no pause at all.
    if (remaining.empty()) break;
    // Gives the woken threads a moment to close their own connections,
    // looking in short steps: most are closed within a millisecond.
    for (int waited = 0; waited < kAbortPassMilliseconds && !remaining.empty();
         waited += kAbortPollMilliseconds) {
      sleepMilliseconds(kAbortPollMilliseconds);
      MutexLock lock(libraryLock());
      remaining = openDescriptors();
    }
    int closed = 0;
    for (int fd : remaining) closed += retireIfOpen(fd) ? 1 : 0;
    if (closed == 0) break;
  }
}

bool LineSocket::isAborted() { return gAborted.load(); }
unsigned long LineSocket::totalReceived() { return gTotalReceived.load(); }
unsigned long LineSocket::totalSent() { return gTotalSent.load(); }
