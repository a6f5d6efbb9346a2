#pragma once
// The POP3 client of kelpie (RFC 1939): one connection, the single commands
// that mail reception needs (USER/PASS, APOP, AUTH, STAT, RETR, DELE, QUIT),
// the reading of a retrieved message into a MemoryStream, and the clean-up
// after a failure. The login sequence that strings the commands together
// is mail/pop3_login.h.
//
// Every command goes out as one line ending in "\n" (the line channel sends
// CR LF). Every reply and message line keeps at most kMaxPop3LineChars
// characters; the rest of a longer line is lost.
//
// Errors are returned, never logged here: a failed call gives its status
// and sets errorText() (one line without its line end, cut to
// kMaxPop3ErrorChars); its caller writes the log line. The one exception
// is receiveMessage's progress (the From and To lines in the status log,
// the kilobytes on standard output): it is written while the message
// arrives, because moving it after the transfer would change the order of
// the output. Main thread only.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_socket.h"
#include "base/reply_engine.h"
#include "base/sasl_bearer.h"

class MemoryStream;

// The result of every single command. The order matters: cleanUp sends
// QUIT only for the two replies of a server that still talks.
enum class [[nodiscard]] Pop3Status{
    Ok = 0,        // status word "+OK"
    NoReply = 1,   // no line could be read (connection closed or broken)
    BadReply = 2,  // a status word that is neither "+OK" nor "-ERR"
    ErrReply = 3,  // status word "-ERR"
};

// A reply line keeps at most this many characters; the rest of a longer
// line is read and dropped, so the next read starts on the next line. A
// message line is stored whole; a header line is logged with at most this
// many characters.
inline constexpr std::size_t kMaxPop3LineChars = 5118;

// errorText() keeps at most this many characters: a log line is cut to no
// more anyway (base/format.h kMaxFormattedChars).
inline constexpr std::size_t kMaxPop3ErrorChars = 5119;

// The APOP time stamp followed by the password: at most this many
// characters. A longer pair logs in with USER and PASS instead.
inline constexpr std::size_t kMaxApopTextChars = 511;

// The APOP fallback waits this long before and again after closing the
// refused connection (10 seconds in all).
inline constexpr int kApopRetryPauseSeconds = 5;

// A server sends its greeting at once (RFC 1939 section 4); one that stays
// silent this long is given up, well before the watchdog would end the
// run. A TLS port does that: it waits for the client's TLS hello.
inline constexpr int kPop3GreetingSeconds = 20;

// An AUTH command with its initial response takes at most this many
// characters, CR LF included (RFC 5034 section 4); a longer response goes
// on a line of its own after the server's empty challenge.
inline constexpr std::size_t kMaxPop3AuthCommandChars = 255;

// The service name and receive buffer of a POP3 connection.
inline constexpr const char* kPop3Service = "pop3";
// The service of POP3 over TLS from the first byte (RFC 8314).
inline constexpr const char* kPop3TlsService = "pop3s";
inline constexpr std::size_t kPop3ReceiveBufferBytes = 4096;

// The capability list of CAPA keeps at most this much; a longer one is a
// broken answer.
inline constexpr std::size_t kMaxCapaLines = 100;
inline constexpr std::size_t kMaxCapaBytes = 16 * 1024;

// True if a CAPA list names the capability word (its first word, ASCII case
// ignored), such as "PIPELINING".
bool hasCapability(const std::vector<std::string>& capabilities,
                   std::string_view word);

// --- Parsing, apart from I/O ---

// Judges one status line and stores the reply text in *text (may be
// nullptr): the text after the status word and one separating character.
// The status word is the first character, if it is "+" or "-", followed by
// the letters directly after it. "+OK" is Ok, "-ERR" ErrReply, every other
// word (letter case included: "+ok", "+OKAY") BadReply; a line that begins
// with neither "+" nor "-" is BadReply with an empty text.
Pop3Status judgeStatusLine(std::string_view line, std::string* text);

// The APOP time stamp a greeting's reply text offers: from its first "<" to
// the first ">" after it, both included; nullopt if there is none.
std::optional<std::string> findApopTimeStamp(std::string_view greetingText);

// The APOP digest: MD5 (RFC 1321) of timeStamp immediately followed by
// password, as 32 lower-case hexadecimal digits.
std::string apopDigest(std::string_view timeStamp, std::string_view password);

// Reads a STAT reply text "count size". Returns false (outputs unchanged) if
// it does not begin with the two numbers or the count is negative.
[[nodiscard]] bool parseStatText(std::string_view text, int* count, long* size);

// --- Run-wide state ---

// The two flags of a run: both set at the start, each cleared once.
struct Pop3RunFlags {
  // Cleared by the first connection attempt; while set, the login sequence
  // (mail/pop3_login.h) logs the outcome of an attempt.
  bool isFirstConnect = true;
  // Cleared by the first successful STAT of the login sequence; while set,
  // it logs the count.
  bool isFirstStat = true;
};

// The process-wide flags used by doPOP3 and getMailStatus.
Pop3RunFlags& pop3RunFlags();

// How a session behaves beyond the protocol: what the run's options say and
// the hooks tests replace.
struct Pop3Settings {
  // Try APOP when the greeting offers a time stamp (false with -Y).
  bool useApop = true;
  // TLS from the first byte (a pop3s URL), at the "pop3s" service's port
  // unless a port is given. A failed handshake or certificate check ends
  // the connect before anything is sent (see tlsErrorText).
  bool useTls = false;
  // Log in with AUTH and this SASL mechanism (a pop3 URL's ";auth="), the
  // password being the OAuth 2.0 token, instead of APOP or USER/PASS.
  std::optional<BearerMechanism> bearer;
  // The run's flags; must outlive the session.
  Pop3RunFlags* flags = &pop3RunFlags();
  // Waits seconds (the APOP fallback's pauses).
  std::function<void(int seconds)> sleep;
  // How long a plain connection waits for the greeting (tests shorten it).
  int greetingWaitMs = kPop3GreetingSeconds * 1000;
  // Called before a QUIT that commits deletions: the received mail must be
  // on disk before the server forgets it. Returning false keeps the
  // deletions uncommitted: the connection is closed without QUIT. Empty:
  // nothing to do.
  std::function<bool()> commitGuard;
};

// One POP3 connection. Owns its LineSocket, created unconnected; the same
// session may be opened again after it was closed. Main thread only.
class Pop3Session {
 public:
  explicit Pop3Session(Pop3Settings settings = {});
  Pop3Session(const Pop3Session&) = delete;
  Pop3Session& operator=(const Pop3Session&) = delete;

  // Reads one status line; *text (may be nullptr) gets the reply text, ""
  // when no line came or the line is no status line at all.
  Pop3Status readStatus(std::string* text);

  // What went wrong in the last call that failed, for the caller's log line
  // "<program>: <errorText>". Each call below says what it sets.
  const std::string& errorText() const { return errorText_; }

  // The settings the session was made with (the login sequence reads them).
  const Pop3Settings& settings() const { return settings_; }

  // Connects to host (port -1: the service's port; TLS from the first byte
  // with the settings' useTls). On failure the session is closed, the
  // result false and errorText() "cannot connect to pop3 server <host>" with
  // ": <reason>" when the system gave one; a failed TLS handshake or
  // certificate check also sets tlsErrorText() "TLS with <host> failed:
  // <reason>" (else it is empty).
  [[nodiscard]] bool connect(const char* host, int port);
  const std::string& tlsErrorText() const { return tlsErrorText_; }

  // Waits for the greeting (at most the settings' greetingWaitMs) and reads
  // it; *greeting gets its reply text. False, with the session closed (after
  // QUIT if the server answered at all), and errorText() "no greeting from
  // pop3 server <host> within <n> seconds; a TLS port (pop3s://) waits for
  // the client to speak first" or "greeting of pop3 server <host>: <answer>".
  [[nodiscard]] bool greet(std::string* greeting);

  // Sends USER, then PASS if USER was accepted. On refusal (-ERR)
  // errorText() is the reply text; without an answer, or with one that is no
  // status line, "USER: <answer>" (or PASS). Returns the status of the
  // refused command. An absent user or password is sent empty.
  Pop3Status userPass(const std::optional<std::string>& user,
                      const std::optional<std::string>& password);

  // Sends "APOP <user> <digest>" for timeStamp ("<" to ">" inclusive) and
  // password. On refusal errorText() is set as userPass does.
  Pop3Status apop(std::string_view user, std::string_view password,
                  std::string_view timeStamp);

  // Sends "AUTH <mechanism>" with the token's initial response (RFC 5034;
  // on a line of its own after the server's "+" when the command would pass
  // kMaxPop3AuthCommandChars). A server that refuses the token with an
  // error challenge gets the answer the mechanism asks for, and a further
  // challenge the cancel "*". A refusal sets errorText() "pop3 server
  // <host> refused the token of <user>: <answer>", no answer "AUTH:
  // <answer>"; the token never shows. The token goes only over TLS or to a
  // loopback address: otherwise nothing is sent, errorText() is "pop3
  // server <host> is reached without TLS; the token is not sent without
  // TLS" and the result is ErrReply.
  Pop3Status authenticate(BearerMechanism mechanism, std::string_view user,
                          std::string_view token);

  // Sends STAT and stores the number of messages in *count and the mailbox
  // size in *size. A failure sets errorText() "STAT: <answer>"; a reply
  // without the two numbers is BadReply with errorText() "bad STAT reply:
  // <reply text>" (outputs unchanged).
  Pop3Status stat(int* count, long* size);

  // RETR and DELE. A failure sets errorText() "<command>: <answer>" (see
  // lastAnswer), the command as "RETR 2". number counts from 1.
  Pop3Status retr(int number);
  Pop3Status dele(int number);
  // Pipelining (RFC 2449 section 6.6): the command goes out and its answer
  // is read later, in the order the commands were sent. sendOnly sends
  // "<word> <number>" (a DELE counts as sent, as dele() says); false if it
  // could not be sent. readAnswer reads the status line of such a command
  // and on failure sets errorText() as retr() and dele() do.
  [[nodiscard]] bool sendOnly(const char* word, int number);
  Pop3Status readAnswer(const char* word, int number);

  // Sends CAPA (RFC 2449) and reads the capability list. Returns Ok with
  // the list's lines in *capabilities; ErrReply (a server without CAPA)
  // or BadReply; NoReply when the connection ended, also inside the list.
  // Sets no errorText(): none of these is an error of the run.
  Pop3Status capa(std::vector<std::string>* capabilities);

  // QUIT; sets no errorText(): what a failed QUIT means depends on the
  // caller, which words it from lastAnswer(). Once
  // a DELE was sent, it first runs the commit guard; if that fails, no QUIT
  // is sent and the result is NoReply with lastAnswer() "not sent" (the
  // caller closes the socket as after any QUIT).
  Pop3Status quit();

  // What the server answered to the last command, for messages: its status
  // line as received, or "no answer" when none came.
  const std::string& lastAnswer() const { return lastAnswer_; }

  // Reads the message that a successful RETR announced into *stream, which
  // is emptied first: afterwards its position is the message's length.
  // Lines are stored whole and byte for byte with "\n" for CR LF; a
  // leading "." is dropped, a lone "." ends the message (a "." without its
  // line end before the connection ends does not). From and To header lines
  // go to the status log only; the transfer's progress is shown on standard
  // output. Returns kMessageComplete, kMessageBroken when the connection
  // ended first, or kMessageUnstored when the stream could not take the
  // message (errno set; the rest of the message is unread).
  static constexpr int kMessageComplete = 0;
  static constexpr int kMessageBroken = 1;
  static constexpr int kMessageUnstored = 2;
  int receiveMessage(MemoryStream* stream);

  // Ends the session after a failure: QUIT for BadReply and ErrReply, then
  // the socket is closed (all that happens for Ok and NoReply); errno is
  // kept. A read that ended because the server closed the connection leaves
  // errno ECONNRESET, so the caller's report of a NoReply names the close,
  // not an unrelated older code.
  void cleanUp(Pop3Status status);

  // Closes the socket (after a QUIT, or without one).
  void close();

  bool isConnected() const { return socket_.isConnected(); }

 private:
  // Sends the formatted command (one line, without its line end) and reads
  // its status line.
  Pop3Status command(std::string* text, const char* format, ...)
      PRINTF_FORMAT(3, 4);
  // Sends line (shown as traceText in a trace) and reads its status line.
  Pop3Status exchange(std::string_view line, std::string_view traceText);
  // Sends "<word> <number>"; a failure sets errorText() from lastAnswer.
  Pop3Status simpleCommand(const char* word, int number);
  // Sets errorText_ from a format, cut to kMaxPop3ErrorChars; keeps errno.
  void setError(const char* format, ...) PRINTF_FORMAT(2, 3);
  // Sets errorText_ "<what>: <lastAnswer>".
  void setAnswerError(const char* what);
  // The error of a failed USER, PASS or APOP (nothing for Ok).
  void setLoginError(Pop3Status status, const char* command,
                     const std::string& text);

  Pop3Settings settings_;
  LineSocket socket_;
  ReplyEngine engine_{&socket_};
  bool hasSentDele_ = false;  // since the connection was opened
  std::string lastAnswer_;
  std::string errorText_ = "unknown error condition";
  std::string tlsErrorText_;
};
