#include "base/tls_link.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "base/format.h"

namespace {

// OpenSSL's read-ahead buffer: as large as the line channel's receive
// buffer, so that one read(2) takes every record that has arrived.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

// The process's TLS client context, or nullptr if OpenSSL could not build
// one. Built once, then only read (OpenSSL locks what it changes inside).
SSL_CTX* tlsContext() {
  static std::once_flag once;
  static SSL_CTX* context = nullptr;  // lives until the process ends
  std::call_once(once, [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) return;
    bool isReady = SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION) == 1 &&
                   SSL_CTX_set_default_verify_paths(made) == 1;
    if (!isReady) {
      SSL_CTX_free(made);
      return;
    }
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(made, SSL_MODE_AUTO_RETRY);
    // Read ahead: one read(2) takes every record that has arrived, up to
    // the size of the line buffer, instead of a header and a body per
    // record.
    SSL_CTX_set_read_ahead(made, 1);
    SSL_CTX_set_default_read_buffer_len(made, kReadAheadBytes);
    context = made;
  });
  return context;
}

// OpenSSL's reason for a failed handshake of tls, whose last call returned
// result.
std::string handshakeFailure(SSL* tls, int result) {
  const long verified = SSL_get_verify_result(tls);
  if (verified != X509_V_OK) return X509_verify_cert_error_string(verified);
  const unsigned long error = ERR_peek_last_error();
  if (error != 0) {
    const char* reason = ERR_reason_error_string(error);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
  }
  if (SSL_get_error(tls, result) == SSL_ERROR_SYSCALL && errno != 0)
    return systemErrorText(errno);
  return "connection closed during the handshake";
}

// Maps the outcome of an SSL_read or SSL_write that returned result <= 0 to
// what recv and send give: 0 for the peer's orderly end, else -1 with errno
// (EINTR when the call is to be repeated).
ssize_t tlsIoResult(SSL* tls, int result) {
  const int saved = errno;
  switch (SSL_get_error(tls, result)) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EINTR;
      return -1;
    case SSL_ERROR_SYSCALL:
      errno = saved != 0 ? saved : ECONNRESET;
      return -1;
    default:
      errno = EPROTO;
      return -1;
  }
}

}  // namespace

void initializeTlsLibrary() {
  // Only the first initialisation decides whether the atexit handler is
  // registered, so this one comes before any other OpenSSL call.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);  // see header
}

// No close_notify: the protocol's own QUIT ended the talk.
TlsLink::~TlsLink() { SSL_free(tls_); }

std::unique_ptr<TlsLink> TlsLink::start(int descriptor, const std::string& host,
                                        const std::string& ipAddress,
                                        bool (*isAborted)(),
                                        std::string* failure) {
  failure->clear();
  ERR_clear_error();
  SSL_CTX* context = tlsContext();
  if (context == nullptr) {
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    *failure = reason != nullptr ? reason : "no TLS context";
    return nullptr;
  }
  SSL* made = SSL_new(context);
  if (made == nullptr) {
    *failure = "cannot set up TLS";
    return nullptr;
  }
  std::unique_ptr<TlsLink> link(new TlsLink(made));
  SSL* tls = link->tls_;
  if (SSL_set_fd(tls, descriptor) != 1) {
    *failure = "cannot set up TLS";
    return nullptr;
  }
  // A host given as an address is checked against the certificate's IP
  // addresses and sends no SNI (RFC 6066 section 3 allows names only).
  bool isSet;
  if (!ipAddress.empty()) {
    isSet = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls),
                                          ipAddress.c_str()) == 1;
  } else {
    SSL_set_hostflags(tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    isSet = SSL_set_tlsext_host_name(tls, host.c_str()) == 1 &&
            SSL_set1_host(tls, host.c_str()) == 1;
  }
  if (!isSet) {
    *failure = "cannot set the host name to check";
    return nullptr;
  }
  for (;;) {
    errno = 0;
    const int result = SSL_connect(tls);
    if (result == 1) return link;
    const int kind = SSL_get_error(tls, result);
    const bool isRetry = kind == SSL_ERROR_WANT_READ ||
                         kind == SSL_ERROR_WANT_WRITE ||
                         (kind == SSL_ERROR_SYSCALL && errno == EINTR);
    if (isRetry && !isAborted()) continue;
    *failure = handshakeFailure(tls, result);
    return nullptr;
  }
}

ssize_t TlsLink::receive(char* data, std::size_t size,
                         bool* hasReadDescriptor) {
  BIO* wire = SSL_get_rbio(tls_);
  const uint64_t wireBefore = BIO_number_read(wire);
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  int result = SSL_read_ex(tls_, data, size, &got);
  if (result <= 0) {
    *hasReadDescriptor = BIO_number_read(wire) != wireBefore;
    return tlsIoResult(tls_, result);
  }
  // SSL_read gives one record at a time; the records read ahead go into
  // the same buffer. Without auto-retry a record that carries no data (a
  // session ticket) ends the loop instead of waiting for more: the server
  // may be waiting for our next command. Only the rest of a record that
  // has begun to arrive is waited for, and its sender has written it whole.
  SSL_clear_mode(tls_, SSL_MODE_AUTO_RETRY);
  while (got < size && SSL_has_pending(tls_) == 1) {
    std::size_t more = 0;
    if (SSL_read_ex(tls_, data + got, size - got, &more) != 1) break;
    got += more;
  }
  SSL_set_mode(tls_, SSL_MODE_AUTO_RETRY);
  ERR_clear_error();  // a failure that ended the loop comes again next time
  *hasReadDescriptor = BIO_number_read(wire) != wireBefore;
  return static_cast<ssize_t>(got);
}

ssize_t TlsLink::send(const char* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  // OpenSSL writes with write(2), without MSG_NOSIGNAL: kelpie ignores
  // SIGPIPE, so a closed peer gives EPIPE here as well.
  const int result = SSL_write(
      tls_, data,
      static_cast<int>(std::min<std::size_t>(size, std::size_t{INT_MAX})));
  if (result > 0) return result;
  return tlsIoResult(tls_, result);
}
