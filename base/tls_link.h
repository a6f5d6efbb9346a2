#pragma once
// One TLS client session (OpenSSL) over a connected TCP descriptor, for the
// line channel. One client context serves the whole process (built on first
// use): TLS 1.2 at least, peer verification against the default verify
// paths (SSL_CERT_FILE and SSL_CERT_DIR work as OpenSSL users know them),
// SNI and a host name (or IP address) check per connection (RFC 6125).
//
// A TlsLink owns its OpenSSL object, not the descriptor; the thread that
// uses the connection uses the link. Shutting the descriptor down from
// another thread ends a blocked receive.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;

// Initialises OpenSSL for the process, without the clean-up that OpenSSL
// otherwise runs from an atexit handler. A thread that the end of a run cut
// short (a news connection still in its handshake) may still be inside
// OpenSSL while the process exits, or end only then: a clean-up under it
// frees the library state it uses, and its own per-thread state, freed
// when a thread ends, is then never freed. The end of the process frees
// everything anyway. Call first in main, before any other OpenSSL call and
// before any thread starts. A failure shows at the first TLS connect.
void initializeTlsLibrary();

class TlsLink {
 public:
  ~TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // Runs the handshake on descriptor and checks the server's certificate
  // against host, or, when ipAddress is not empty (host was a dotted
  // address, given here in its four-number form), against the
  // certificate's IP addresses without sending SNI. isAborted is asked
  // before each repetition of an interrupted handshake. Returns the link;
  // nullptr with *failure holding OpenSSL's reason ("certificate has
  // expired") when the handshake or the check failed.
  static std::unique_ptr<TlsLink> start(int descriptor, const std::string& host,
                                        const std::string& ipAddress,
                                        bool (*isAborted)(),
                                        std::string* failure);

  // One receive into data, with the results of recv: the byte count, 0 for
  // the peer's orderly end, -1 with errno (EINTR: try again). It also takes
  // the records already read ahead, up to size, and says in
  // *hasReadDescriptor whether it read the descriptor at all.
  ssize_t receive(char* data, std::size_t size, bool* hasReadDescriptor);

  // One send of at most size bytes, with the results of send.
  ssize_t send(const char* data, std::size_t size);

 private:
  explicit TlsLink(ssl_st* tls) : tls_(tls) {}

  ssl_st* tls_;
};
