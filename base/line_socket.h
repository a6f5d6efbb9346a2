#pragma once
// The one kind of network connection: TCP to a host by name and service,
// formatted sending, CR LF-terminated line reading, byte counters for the
// whole process, and the abort of every connection at the end of a run.
//
// Text mode: every LF sent goes out as CR LF, and every CR LF received
// arrives as LF; the counters count bytes as the caller sees them.
//
// TLS (OpenSSL): a connection may run TLS 1.2 or newer from its first byte
// (connect with useTls) or switch to it later (startTls, for STARTTLS). The
// server's certificate must chain to the system's trust store (which
// SSL_CERT_FILE and SSL_CERT_DIR replace) and name the host that was
// connected to; nothing else lets a connection through.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deflate_link.h"
#include "base/format.h"
#include "base/tls_link.h"

// A TCP connection that reads and writes lines. Owns its descriptor and
// buffer; close() or the destructor releases both. One thread uses it at a
// time, except that close() may come from another thread while this one is
// connecting, and abortAll() from any thread.
class LineSocket {
 public:
  enum State : int {
    kNew = 0,
    kConnecting = 1,
    kConnected = 2,
    kShutDown = 3,
    kClosed = 4
  };

  LineSocket() = default;
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  // Connects to host (a dotted IPv4 address of one to four parts, or a name
  // looked up with one retry) at port if it is greater than 0, else at the
  // number service begins with, else at the service table's port for
  // service and protocol. An open connection is closed first. Returns the
  // descriptor (never 0, 1 or 2), 0 if the run was aborted before or
  // meanwhile (no connection is left open, none is started after the
  // abort), or -1 with errno set: EINVAL for a missing host or one that does
  // not resolve, or a port number outside 1 .. 65535; EPROTOTYPE for a
  // non-IPv4 address, ENOENT for an unknown service, else the socket or
  // connect error. With useTls the TLS handshake follows at once; if it or
  // the certificate check fails, the connection is closed, the result is -1
  // with errno EPROTO and tlsFailure() says why.
  int connect(const char* host, const char* service, const char* protocol,
              int port, bool textMode = true, std::size_t bufferSize = 4096,
              bool useTls = false);

  // Switches a plain connection to TLS (after the server agreed to
  // STARTTLS), checking the certificate against the host given to connect.
  // Bytes received before the switch and not yet read are dropped: they
  // did not come through TLS. Returns true; false with the connection
  // closed, errno EPROTO and tlsFailure() saying why (or another errno if
  // it was not connected or the run was aborted). Requires: not isTls().
  [[nodiscard]] bool startTls();

  // OpenSSL's reason for the last failed handshake or certificate check
  // ("certificate has expired"); empty when the last connect or startTls
  // did not fail in TLS.
  const std::string& tlsFailure() const { return tlsFailure_; }
  // Why the last connect failed, in the system's words ("Connection
  // refused", "Name or service not known", "Connection timed out"; the
  // resolver's reason where the lookup failed, while errno says EINVAL);
  // empty when it did not fail.
  const std::string& connectFailure() const { return connectFailure_; }
  // True while the connection runs TLS.
  bool isTls() const { return tls_ != nullptr; }

  // Compresses the connection from here on with raw DEFLATE in both
  // directions (after the server agreed to NNTP's COMPRESS DEFLATE, RFC
  // 8054), above TLS when that runs. What is sent is flushed to the wire
  // (a sync flush) before every wait for an answer. Returns true; false
  // with errno ENOMEM when zlib cannot start, or EPROTO with the connection
  // closed when bytes arrived after the server's answer and before the
  // switch (they cannot be told apart from compressed ones). Requires:
  // connected, not isCompressed().
  [[nodiscard]] bool startCompression();
  bool isCompressed() const { return deflate_ != nullptr; }

  // Sends count bytes (LF as CR LF in text mode). The bytes are counted even
  // if the send fails. Returns count, 0 for count 0, -1 on failure or abort.
  ssize_t send(const char* data, std::size_t count);
  ssize_t send(std::string_view text) { return send(text.data(), text.size()); }
  // Puts on the wire what the compression still holds (a sync flush), for
  // a command whose answer is read later; a read does this by itself.
  // True when there was nothing to send or it went out.
  [[nodiscard]] bool flush();
  // Formats (cut to kMaxFormattedChars) and sends. -1 at once if not
  // connected.
  ssize_t printf(const char* format, ...) PRINTF_FORMAT(2, 3);

  // Reads the next line into *line without CR, NUL and LF, keeping at most
  // maxChars characters; the rest of a longer line is read and dropped, so
  // the next read starts on the next line. Returns false, with *line empty,
  // once the connection has ended (or failed, or was aborted) and nothing
  // more arrived; a line cut short by the end comes once. maxChars 0 gives
  // false and reads nothing.
  [[nodiscard]] bool readLine(std::string* line, std::size_t maxChars);
  // Waits at most milliseconds for something to read: true when bytes are
  // buffered or arrive, when the connection ended or failed (the next read
  // says so), and always on a TLS connection (records may wait inside
  // TLS); false with errno ETIMEDOUT when nothing came. abortAll wakes it.
  [[nodiscard]] bool waitReadable(int milliseconds);
  // As readLine; *isTerminated tells whether the line's LF arrived (false
  // for a line cut short by the end of the connection).
  [[nodiscard]] bool readLine(std::string* line, std::size_t maxChars,
                              bool* isTerminated);

  enum class LinePiece { Part, Last, Ended };
  // Reads the next piece of a line whole and byte for byte: *piece views the
  // received bytes up to the next LF or the end of what is buffered (valid
  // until the next read). Nothing is dropped or cut: CR LF has arrived as LF
  // in text mode, and a lone CR or a NUL is part of the line. Returns Last
  // when the piece ends its line (the LF, consumed, stands at piece->end()),
  // Part when more of the line follows, Ended (with *piece empty) once the
  // connection has ended; a line whose pieces end with Ended had no LF.
  [[nodiscard]] LinePiece readLinePiece(std::string_view* piece);

  // Closes the connection. While another thread is still connecting, waits
  // for it in steps of 100 ms (unless the run is aborted).
  void close();

  // The host name of the local end, or its dotted address.
  std::string localHostName() const;

  State state() const { return static_cast<State>(state_.load()); }
  bool isConnected() const { return state_.load() == kConnected; }
  uint32_t address() const { return address_; }  // host byte order
  unsigned long received() const { return received_; }
  unsigned long sent() const { return sent_; }
  // The bytes exchanged with the layer below compression (TLS, or the
  // descriptor): CR LF counted as two, and compressed bytes when the
  // connection is compressed; TLS's own bytes are not counted.
  unsigned long wireReceived() const { return wireReceived_; }
  unsigned long wireSent() const { return wireSent_; }
  const std::string& host() const { return host_; }

  // Ends every connection of the process: sets the abort flag, wakes and
  // closes every open descriptor (one that its thread does not close in
  // time keeps its number, on /dev/null, until that thread closes it).
  // Afterwards every operation fails; on the main thread a failing
  // operation first pauses 2 seconds. Any thread.
  static void abortAll();
  static bool isAborted();
  // How long a failed operation after abortAll holds the calling thread:
  // 2000 ms on the main thread, none on any other (a news worker ends its
  // job at once).
  static int abortPauseMilliseconds();
  static unsigned long totalReceived();
  static unsigned long totalSent();

 private:
  // Returns the next byte, or -1 at the end.
  int getByte() {
    if (pos_ < fill_) return static_cast<unsigned char>(buffer_[pos_++]);
    return fillBuffer() ? static_cast<unsigned char>(buffer_[pos_++]) : -1;
  }
  bool fillBuffer();
  // One receive or send on the descriptor, through TLS when it is on; the
  // results are those of recv and send (errno EINTR: try again). A TLS
  // receive also takes the records already read ahead, and says in
  // *hasReadDescriptor whether it read the descriptor at all.
  ssize_t receiveRaw(char* data, std::size_t size, bool* hasReadDescriptor);
  ssize_t sendRaw(const char* data, std::size_t size);
  // The same below the compression (counted in the wire counters).
  ssize_t receiveWire(char* data, std::size_t size, bool* hasReadDescriptor);
  ssize_t sendWire(const char* data, std::size_t size);
  ssize_t receiveCompressed(char* data, std::size_t size,
                            bool* hasReadDescriptor);
  // Sends all of bytes below the compression. False on failure or abort.
  bool sendAllWire(const std::string& bytes);
  // The TLS handshake and certificate check on the connected descriptor.
  bool handshake();
  // Closes on abort (pausing 2 s on the main thread); true if aborted.
  bool abortCheck();
  void release();

  int descriptor_ = 0;
  std::atomic<int> state_{kNew};
  bool isTextMode_ = true;
  bool hasEnded_ = false;       // the peer closed or a receive failed
  bool pendingCr_ = false;      // text mode: the last receive ended in CR
  bool isQuickAckDue_ = false;  // re-arm TCP_QUICKACK before the next receive
  std::vector<char> buffer_;
  std::size_t fill_ = 0;
  std::size_t pos_ = 0;
  unsigned long received_ = 0;
  unsigned long sent_ = 0;
  unsigned long wireReceived_ = 0;
  unsigned long wireSent_ = 0;
  std::string host_;
  std::string service_;
  std::string protocol_;
  uint32_t address_ = 0;
  std::unique_ptr<TlsLink> tls_;
  std::unique_ptr<DeflateLink> deflate_;
  std::string tlsFailure_;
  std::string connectFailure_;
};

// Parses a dotted IPv4 address: one to four parts separated by dots, each
// decimal, octal (leading 0) or hexadecimal (0x); trailing blanks allowed.
// With fewer than four parts the last one fills the remaining low bytes.
// Returns the address in host byte order, or nullopt if text is no such
// address.
std::optional<uint32_t> parseDottedAddress(std::string_view text);
