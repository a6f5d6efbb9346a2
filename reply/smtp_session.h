#pragma once
// The SMTP client of kelpie (RFC 821 dialogue): one connection to the
// gateway, greeted with HELO, over which mail replies go out one by one.
// The sender comes from a message's From header, the recipients from its
// Resent-To header or else its To, Cc and Bcc headers; the text goes out
// dot-stuffed with one added header line and without its Bcc lines.
//
// With pipelining asked for (-P) and offered (RFC 2920), each mail's MAIL,
// RCPT and DATA go out in one group, and the next mail's group follows its
// final "." before that mail's final reply has come.
//
// Commands and replies go through the shared reply engine
// (base/reply_engine.h). The session judges the replies but writes nothing
// to the run's status log: every line a user is to see (each with the
// program name; "logs" below means this) is kept as an SmtpNote, in the
// order it arose, until the caller takes it with takeNotes and writes it
// (reply/smtp_log.h). connect runs on a connect worker, everything else on
// the main thread, one at a time.
//
// Why a list of lines and not one error text as the POP3 session keeps:
// an SMTP call says several lines, most of them no error ("mailing to" for
// each recipient, a warning for a 251 inside a mail that went out), and
// under -P the final reply of the previous mail is read between this mail's
// "mailing to" lines and the replies of its group, all of which left in one
// send. Steps small enough for one error text each would hand the caller a
// half-read group to walk; a list keeps the group's reading in one place,
// and a settle that takes the notes before it says its own lines keeps the
// order.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/line_socket.h"
#include "base/reply_engine.h"
#include "base/sasl_bearer.h"

class FileStream;

// A reply line of the gateway keeps at most this many characters.
inline constexpr std::size_t kMaxSmtpReplyChars = 5118;
// One reply of the gateway (all its lines, "250-..." included) takes at
// most this many lines and bytes; a longer one fails the command and the
// connection, which is out of step with the gateway from then on.
inline constexpr std::size_t kMaxSmtpReplyLines = 1000;
inline constexpr std::size_t kMaxSmtpReplyBytes = 1024 * 1024;
// The service name and receive buffer of the gateway connection.
inline constexpr const char* kSmtpService = "smtp";
// The service of mail submission over TLS from the first byte (RFC 8314).
inline constexpr const char* kSmtpTlsService = "submissions";
inline constexpr std::size_t kSmtpReceiveBufferBytes = 4096;
// An AUTH command with its initial response takes at most this many
// characters, CR LF included (the command line limit of RFC 5321 section
// 4.5.3.1.4, which RFC 4954 section 4 keeps for AUTH); a longer response
// goes on a line of its own after the gateway's 334.
inline constexpr std::size_t kMaxSmtpAuthCommandChars = 512;

// How the last line of a reply answers a command that expects a code.
enum class SmtpVerdict {
  Expected,   // the code itself
  SameClass,  // another code of the same first digit ("251" for "250"):
              // accepted, and logged
  Refused,    // any other line
};

// Judges the last line of a gateway's reply against the code expected.
SmtpVerdict judgeSmtpReply(std::string_view line, int expectedCode);

// One line the session has to say: the caller logs text (echoed) and, with
// isReportWanted, asks for the status report.
struct SmtpNote {
  std::string text;  // program name and line feed included, cut as logLine
  bool isReportWanted = false;
};

// clang-format off
enum class [[nodiscard]] SmtpConnect {
  Connected = 0,    // greeted, and logged in when asked to
  Unreachable = 1,  // no connection (TCP or TLS from the first byte);
                    // the caller reports it
  Refused = 2,      // connected, but the dialogue failed: the session has
                    // logged why and closed the connection
};

enum class [[nodiscard]] SmtpResult {
  NotSent = 0,  // not sent; the dialogue is in order (also after a refused
                // recipient: the transaction was reset)
  Sent = 1,     // sent and accepted
  Renew = 2,    // not sent; the gateway may be out of step: reconnect
  InFlight = 3, // the text went out to a pipelining gateway; its final
                // reply comes later and goes to the mail's SmtpSettle
};
// clang-format on

// How the session meets the gateway beyond the plain dialogue.
struct SmtpLogin {
  // TLS from the first byte (an smtps URL), at the "submissions" port
  // unless a port is given.
  bool useTls = false;
  // With a user, the session says EHLO, switches to TLS with STARTTLS when
  // the gateway offers it, and logs in with AUTH PLAIN (or AUTH LOGIN when
  // only that is offered) before the first mail. Without one: HELO.
  std::optional<std::string> user;
  std::optional<std::string> password;  // sent empty when missing
  // Log in with this SASL mechanism (an smtp URL's ";auth="), the password
  // being the OAuth 2.0 token, instead of PLAIN or LOGIN. Requires: user.
  std::optional<BearerMechanism> bearer;
  // -P: say EHLO (also without a user), and when the gateway lists
  // PIPELINING, send each mail's MAIL, RCPT and DATA in one group.
  bool pipelining = false;
};

// Gets the result (Sent, NotSent or Renew) of a mail that sendMail left
// InFlight, once its final reply came or could not come.
using SmtpSettle = std::function<void(SmtpResult)>;

// One connection to the SMTP gateway. Owns its socket. One thread at a time.
class SmtpSession {
 public:
  SmtpSession() = default;
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;

  // Connects to host at port (-1: the "smtp" service's port), expects the
  // 220 greeting and sends "HELO <local host name>", expecting 250.
  // Connected when both came. Refused when the gateway answered otherwise:
  // after the "Expecting" line, logs "<program>: Disconnecting from <host>",
  // sends QUIT and closes. Unreachable, silently, when the TCP connection
  // failed (the caller reports it).
  //
  // With login.pipelining and no user: "EHLO <name>", and HELO after an
  // EHLO the gateway refused (an old gateway); the EHLO keywords say
  // whether it pipelines.
  //
  // With login.user: "EHLO <name>" instead of HELO; STARTTLS when offered
  // and the connection is not TLS yet, then EHLO again; then AUTH. The
  // credentials never go over a connection without TLS unless the gateway
  // is on a loopback address (127.0.0.0/8): such a gateway, one that offers
  // neither PLAIN nor LOGIN, and a refused AUTH are Refused, each with one
  // line that says why ("<program>: smtp gateway <host> refused the login
  // of <user>: <answer>"), so every mail stays queued. With login.bearer
  // the token goes in "AUTH <mechanism>" instead (a gateway that does not
  // offer the mechanism is Refused; an error challenge gets the answer the
  // mechanism asks for, then "<program>: smtp gateway <host> refused the
  // token of <user>: <answer>"). A failed TLS
  // handshake logs "<program>: TLS with <host> failed: <reason>" before
  // anything is sent.
  SmtpConnect connect(const std::string& host, int port,
                      const SmtpLogin& login = {});

  // Reads one reply (skipping the lines of a multi-line reply whose fourth
  // character is "-") and judges it against code (judgeSmtpReply). A reply
  // other than code logs "<program>: Expecting SMTP <code> reply, got
  // <line>" (or "got nothing") as a note that wants the report. True unless
  // Refused: "251" passes where 250 is expected. With lines, also stores the
  // text after the code of every line of the reply (the EHLO keywords). A reply
  // past kMaxSmtpReplyLines or kMaxSmtpReplyBytes logs "<program>: smtp gateway
  // <host> sent a reply of more than <lines> lines or <bytes> bytes" and
  // counts as no reply: the connection must be renewed.
  [[nodiscard]] bool expect(int code,
                            std::vector<std::string>* lines = nullptr);

  // Sends the mail of length bytes that starts at file's position. With a
  // recipientSuffix, only addresses ending with it (ASCII case ignored) are
  // sent to, and a mail without any goes to postmaster<@>suffix. A refused
  // recipient sends no DATA: the mail is NotSent after RSET (Renew if RSET
  // is refused). After Sent, Renew and a refused recipient the file stands
  // at start + length. A gateway that did not answer at all, or cannot be
  // written to, gives Renew too: the connection is gone.
  //
  // Over a pipelining gateway (isPipelining) the group MAIL, RCPT..., DATA
  // goes out in one send; then the final reply of the mail in flight, if
  // any, is read and handed to its onSettled, then the group's replies, each
  // checked in order. A refused recipient fails the mail as above, with
  // RSET after a refused DATA; a gateway that opened the data phase anyway
  // gets nothing: Renew, and the connection's end drops the transaction.
  // When the text went out and onSettled is set, the result is InFlight: the
  // final reply is read by the next sendMail or by settle(), never later
  // than the next mail's replies. A mail in flight whose final reply is
  // lost (Renew) makes the next sendMail Renew at once.
  SmtpResult sendMail(FileStream* file, long length,
                      const std::optional<std::string>& recipientSuffix,
                      const SmtpSettle& onSettled = {});

  // Reads the final reply of the mail in flight, if any, and hands its
  // result to that mail's settle. The caller's thread runs the settle; the
  // notes it finds are those of every call so far, the settled reply's
  // last: a settle takes them before it logs lines of its own.
  void settle();
  bool hasMailInFlight() const { return static_cast<bool>(inFlight_); }
  // True once connect found PIPELINING offered with login.pipelining.
  bool isPipelining() const { return isPipelining_; }

  // Sends "QUIT" without waiting for the answer and closes the socket. A
  // mail still in flight is dropped unsettled (call settle first): it was
  // never confirmed, so it stays queued.
  void close();

  bool isConnected() const { return socket_.isConnected(); }
  LineSocket& socket() { return socket_; }

  // The lines the calls since the last takeNotes have to say, oldest first;
  // the session keeps none of them afterwards.
  [[nodiscard]] std::vector<SmtpNote> takeNotes();
  // While a writer is set, the session calls it (the writer takes the
  // notes) whenever notes are waiting and it is about to wait for a reply:
  // the lines are written while the gateway works on the command just
  // sent, not between its reply and the next command. The order of the
  // notes stays as it is. Empty (the default): the notes wait for
  // takeNotes.
  void setNoteWriter(std::function<void()> writer) {
    noteWriter_ = std::move(writer);
  }

 private:
  // Sends the formatted command (one line, without its line end) and
  // expects code. False without a message when it could not be sent (the
  // connection is then to be renewed, as after a missing reply).
  bool command(int code, std::vector<std::string>* lines, const char* format,
               ...) PRINTF_FORMAT(4, 5);
  // Reads one reply and judges it against code. nullopt when none came or
  // it passed its bound (both logged; the connection must be renewed).
  std::optional<SmtpVerdict> readReply(int code,
                                       std::vector<std::string>* lines,
                                       std::string* line);
  // One line of the AUTH dialogue: true when answered with code (or its
  // class, logged). A refusal is not logged but kept in *refusal.
  bool authStep(const std::string& line, int code, std::string* refusal);
  // The token login of authenticate (login.bearer set).
  bool authenticateBearer(const std::vector<std::string>& keywords,
                          const SmtpLogin& login);
  // Sends one line of the token login (shown as traceText) and reads the
  // reply into *answer, judged against 235; nullopt as readReply.
  std::optional<SmtpVerdict> bearerStep(const std::string& line,
                                        std::string_view traceText,
                                        std::string* answer);
  // The one place that words a line for the caller (formatLimited's cut).
  void note(bool isReportWanted, const char* format, ...) PRINTF_FORMAT(3, 4);
  void logUnexpected(int code, const std::string& line);
  // Logs a line that explains why connect fails, so that no second line
  // says it again.
  void logWhy(const char* format, ...) PRINTF_FORMAT(2, 3);
  // Logs a failed TLS handshake or certificate check.
  void logTlsFailure();
  // Logs that the mail at start could not go out; file stands after it.
  void logProblem(FileStream* file, long start, long length);
  // EHLO without a login (-P); HELO when EHLO is refused.
  bool greetExtended(const std::string& name);
  // The EHLO dialogue of connect with login.user: STARTTLS and AUTH.
  bool extendedHello(const std::string& name, const SmtpLogin& login);
  bool authenticate(const std::vector<std::string>& keywords,
                    const SmtpLogin& login);
  // The pipelined form of sendMail; start is the message's position.
  SmtpResult sendMailPipelined(FileStream* file, long start, long length,
                               const std::string& sender,
                               const SmtpSettle& onSettled);
  // Reads the replies of a group for mail at start: MAIL, one per
  // recipient of isCounted (false: the postmaster, whose answer decides
  // nothing), DATA. Returns what sendMail returns, InFlight for "the data
  // phase is open and the mail may go".
  SmtpResult readGroupReplies(FileStream* file, long start, long length,
                              const std::vector<std::string>& recipients,
                              const std::vector<bool>& isCounted);
  // The envelope recipients of the mail at start, each logged as "mailing
  // to" (with the postmaster fallback of the suffix); *isCounted says for
  // each whether its refusal fails the mail.
  std::vector<std::string> envelopeRecipients(FileStream* file, long start,
                                              long length,
                                              std::vector<bool>* isCounted);
  // file to start + length; Renew.
  SmtpResult renew(FileStream* file, long start, long length);
  bool sendRecipients(std::string_view list);
  bool sendRecipient(const std::string& address);
  // Sends the message text with kNewsreaderHeader and the final ".",
  // starting at start. Returns false, without the ".", when the file could
  // not be read to the message's end: a mail cut short must never be taken
  // as whole. A failed send shows in the reply that follows.
  bool sendText(FileStream* file, long start, long length);

  LineSocket socket_;
  ReplyEngine engine_{&socket_};
  std::string host_;
  // Per mail (see sendMail).
  const std::optional<std::string>* suffix_ = nullptr;
  bool anyRecipient_ = false;
  // The last expect found no reply at all (the connection has ended).
  bool wasReplyMissing_ = false;
  // connect: a line of its own has said why the dialogue failed.
  bool hasSaidWhy_ = false;
  bool isPipelining_ = false;
  // The settle of the mail whose final reply is still to come, if any.
  SmtpSettle inFlight_;
  // What the session has to say, oldest first (see takeNotes).
  std::vector<SmtpNote> notes_;
  std::function<void()> noteWriter_;  // see setNoteWriter
};

// The position in text of the comma (or the ";" that ends a group) that
// ends its first address, or text.size(): a double quote, "(" or "<" opens
// a span up to the next double quote, ")" or ">" (no nesting) in which
// commas do not count.
std::size_t nextAddressEnd(std::string_view text);

// An address text without the display name of a group that it opens
// ("Friends: a@x.example" gives " a@x.example", "undisclosed-recipients:"
// gives ""): the text after the first ":" that stands before any "<" and
// outside quoted strings and comments. Any other text as it is.
std::string_view withoutGroupName(std::string_view text);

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
