#pragma once
// The SMTP client of kelpie (RFC 821 dialogue): one connection to the
// gateway, greeted with HELO, over which mail replies go out one by one.
// The sender comes from a message's From header, the recipients from its
// Resent-To header or else its To, Cc and Bcc headers; the text goes out
// dot-stuffed with one added header line.
//
// Commands end in "\n" (the line channel sends CR LF). Messages go into the
// run's status log, echoed on standard output. connect runs on a connect
// worker, everything else on the main thread, one at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_socket.h"

class FileStream;

// The header line added to every mail before the empty line that ends its
// header.
inline constexpr std::string_view kMailNewsreaderHeader =
    "X-Newsreader: Kelpie v1.2.9.29Beta [95/NT]";

// A reply line of the gateway keeps at most this many characters.
inline constexpr std::size_t kMaxSmtpReplyChars = 5118;
// One piece of message text read from the reply file: a longer line goes
// out in several pieces.
inline constexpr std::size_t kMaxSmtpPieceChars = 5118;
// The service name and receive buffer of the gateway connection.
inline constexpr const char* kSmtpService = "smtp";
inline constexpr std::size_t kSmtpReceiveBufferBytes = 4096;

// clang-format off
enum class [[nodiscard]] SmtpResult {
  NotSent = 0,  // not sent; the dialogue is in order
  Sent = 1,     // sent and accepted
  Renew = 2,    // not sent; the gateway may be out of step: reconnect
};
// clang-format on

// One connection to the SMTP gateway. Owns its socket. One thread at a time.
class SmtpSession {
 public:
  SmtpSession() = default;
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;

  // Connects to host at port (-1: the "smtp" service's port), expects the
  // 220 greeting and sends "HELO <local host name>", expecting 250. Returns
  // true when both came; after a connection without them logs
  // "Disconnecting from <host>", sends QUIT, closes and returns false. A
  // failed TCP connection returns false silently (the caller reports it).
  [[nodiscard]] bool connect(const std::string& host, int port);

  // Reads one reply (skipping the lines of a multi-line reply whose fourth
  // character is "-") and compares it with code ("250"). A reply other
  // than code logs "Expecting SMTP <code> reply, got <line>" (or "got
  // nothing") and sets the report-wanted flag. True when the reply's first
  // digit equals code's: "251" passes where "250" is expected.
  [[nodiscard]] bool expect(const char* code);

  // Sends the mail of length bytes that starts at file's position. With a
  // recipientSuffix, only addresses ending with it (ASCII case ignored) are
  // sent to, and a mail without any goes to postmaster<@>suffix. After Sent
  // and Renew the file stands at start + length. A gateway that did not
  // answer at all gives Renew too: the connection is gone.
  SmtpResult sendMail(FileStream* file, long length,
                      const std::optional<std::string>& recipientSuffix);

  // Sends "QUIT" without waiting for the answer and closes the socket.
  void close();

  bool isConnected() const { return socket_.isConnected(); }
  LineSocket& socket() { return socket_; }

 private:
  bool sendRecipients(std::string_view list);
  bool sendRecipient(const std::string& address);
  // Sends the message text with the final ".", starting at start.
  bool sendText(FileStream* file, long start, long length);

  LineSocket socket_;
  std::string host_;
  // Per mail (see sendMail).
  const std::optional<std::string>* suffix_ = nullptr;
  bool anyRecipient_ = false;
  // The last expect found no reply at all (the connection has ended).
  bool wasReplyMissing_ = false;
};

// The position in text of the comma that ends its first address, or
// text.size(): a double quote, "(" or "<" opens a span up to the next
// double quote, ")" or ">" (no nesting) in which commas do not count.
std::size_t nextAddressEnd(std::string_view text);

// The mail address of an address text: what stands between the first "<"
// and the next ">" (may be empty); without "<", the text with comments
// ("(...)", nested) and white space taken out, quoted strings kept with
// their quotes. nullopt when nothing but comments and quoted strings is
// there.
std::optional<std::string> extractAddress(std::string_view text);

// The address lists of a mail's recipient headers, read from the message of
// length bytes at start: the first Resent-To header with its continuation
// lines if there is one, else every To, Cc and Bcc header with theirs.
// Each entry is one line's text after the colon (or one continuation line).
// Leaves the file's position anywhere.
std::vector<std::string> recipientLists(FileStream* file, long start,
                                        long length);
