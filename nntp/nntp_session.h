#pragma once
// One client connection to an NNTP server (RFC 977, RFC 2980, RFC 3977)
// and what the server knows of it: the greeting, reader mode, single
// commands with on-demand AUTHINFO USER/PASS, the error text of the last
// failure, and the commands the suite issues (GROUP, NEXT, ARTICLE or
// HEAD+BODY with scoring for a FetchJob, XHDR, XOVER, DATE with NEWGROUPS
// or LIST, POST and IHAVE).
//
// Multi-line data lands in the session's buffer (a MemoryStream), where the
// caller reads it back. Nothing here prints: failures are reported by the
// result and errorText().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/file_stream.h"
#include "base/format.h"
#include "base/line_socket.h"
#include "base/reply_engine.h"
#include "nntp/fetch_job.h"

// Article numbers run from 1 to 2^31 - 1 (RFC 3977 section 6); a group
// whose numbers lie beyond is refused.
inline constexpr long kNntpMaxArticleNumber = 2147483647L;

// Limits a user can see, in characters kept of a line (the rest of a longer
// line is read and dropped):
// the greeting and the reply to MODE READER;
inline constexpr std::size_t kNntpGreetingChars = 498;
// status and data lines of every command except XHDR and QUIT;
inline constexpr std::size_t kNntpReplyChars = 5118;
// status and data lines of XHDR;
inline constexpr std::size_t kNntpXhdrChars = 198;
// the reply to QUIT;
inline constexpr std::size_t kNntpQuitChars = 98;
// the error text (every text stored there is cut to this length);
inline constexpr std::size_t kNntpErrorChars = 999;
// the header line kept as the reason of a kill by scoring;
inline constexpr std::size_t kNntpKillReasonChars = 100;
// the first line of the time file of listNewGroups.
inline constexpr std::size_t kNntpTimeStampChars = 78;

// A listing of a range of articles (XHDR, XOVER) holds at most one line per
// article of the range and this many more (a server may list articles that
// arrived after GROUP); a longer one is broken off as too long.
inline constexpr long kNntpListingSlackLines = 1000;
// A CAPABILITIES list is read up to this many lines; a longer one leaves
// the connection out of step and fails it.
inline constexpr std::size_t kNntpCapabilityLines = 1000;
// An overview listing (XOVER) keeps at most this many bytes; beyond
// kMemorySpillBytes it continues in a temporary file.
inline constexpr std::size_t kNntpOverviewBytes = std::size_t{1} << 30;
// An overview line is kept whole, up to this many characters; a longer one
// breaks the listing off as too long (a cut line would be a wrong summary).
inline constexpr std::size_t kNntpOverviewLineChars = std::size_t{1} << 20;

// selectGroup: the values are part of the contract with the news engine.
// (clang-format mangles [[nodiscard]] enums.)
// clang-format off
enum class [[nodiscard]] SelectResult {
  Failed = 0,       // no answer (cannot transmit, connection broke)
  Selected = 1,     // 211: the group is selected
  Refused = 3,      // another answer (5xx, a refused login, ...), or a 211
                    // whose numbers no newsrc can hold
  NoSuchGroup = 4,  // 411: the server does not have the group
};

// next.
enum class [[nodiscard]] NextResult {
  Failed = 0,   // no answer, or an answer other than 223 and 421
  Stepped = 1,  // 223: the next article's number
  NoNext = 2,   // 421: no article after the current one
};

// post and ihave.
enum class [[nodiscard]] PostResult {
  Failed = 0,   // the command was refused or the connection broke
  Done = 1,     // the server took it or has it already
  Refused = 4,  // refused after the transfer; the connection is in order
};

// readFetchAnswer.
enum class [[nodiscard]] FetchAnswer {
  Done = 0,         // job->result holds the outcome
  BodyDue = 1,      // the header is kept: send BODY next
  LoginWanted = 2,  // 480: ask again after logging in
};
// clang-format on

// What xhdr passes to its callback.
enum class XhdrKind {
  Line = 0,   // one listed line ("number value")
  First = 1,  // the range's first number, formatted with "%ld"
  Group = 2,  // the session's currentGroup
};

// One NNTP connection and what the server knows of it (the selected group,
// the article pointer); what to fetch comes with each FetchJob. Owns its
// socket, its buffer and its strings. One thread uses a session at a time;
// nothing inside it is locked. The callbacks run on that thread.
class NntpSession {
 public:
  // Returns false to stop the listing.
  using XhdrCallback =
      std::function<bool(XhdrKind kind, std::string_view text)>;
  // Gets every command line sent (isSent true; the AUTHINFO PASS argument
  // shown as "*") and every status line received (isSent false); no data
  // lines. For a protocol log; none by default.
  using TraceSink = ReplyEngine::TraceSink;

  NntpSession();
  // close(false).
  ~NntpSession();
  NntpSession(const NntpSession&) = delete;
  NntpSession& operator=(const NntpSession&) = delete;

  // Opens the connection to host at port (0 or negative: the service table's
  // "nntp" port), reads the greeting (200 or 201; 201 sets
  // isPostingForbidden() and fails a posting connection), and for a reading
  // connection sends "MODE READER" (its answer does not matter, but a
  // connection that ends there fails; with compression see setCompression).
  // Stores user and password for
  // AUTHINFO (a server that asks for a login while the user is empty gets
  // no AUTHINFO: see loginFailure()). Returns true with
  // errorText() = the greeting; false with errorText() saying why and the
  // socket closed. host empty = no server configured.
  [[nodiscard]] bool connect(std::string_view host, std::string_view user,
                             std::string_view password, int port,
                             bool forPosting);

  // With useTls, the following connections run TLS from the first byte
  // (an nntps URL, RFC 8314) at the "nntps" service's port unless a port is
  // given. A failed handshake or certificate check fails connect before
  // anything is sent, with errorText() "TLS with <host> failed: <reason>".
  void setTls(bool useTls) { useTls_ = useTls; }
  // With useStartTls, the following connections switch to TLS after the
  // greeting (RFC 4642): "CAPABILITIES", then "STARTTLS" when it is listed,
  // then the handshake with the certificate rules of setTls, then the rest
  // as over nntps. No AUTHINFO and no other command goes out before. A
  // server that does not list STARTTLS fails connect with errorText()
  // "STARTTLS:  not offered by the server" (it is never used without TLS);
  // a refusal with "STARTTLS:  %s" (the answer); a failed handshake as for
  // setTls.
  void setStartTls(bool useStartTls) { useStartTls_ = useStartTls; }

  // Whether the following reading connections ask for compression (RFC
  // 8054): "CAPABILITIES" instead of MODE READER (which follows only when
  // READER is not listed, and after a switch of modes CAPABILITIES again),
  // and when it lists COMPRESS DEFLATE, "COMPRESS DEFLATE"; after its 206
  // the connection runs raw
  // deflate both ways (LineSocket::startCompression). Any other answer
  // leaves the connection uncompressed; one that ends there fails connect.
  // Plain leaves TLS connections alone: compressed before encryption, the
  // sizes of what is sent can give away secret text beside text an
  // attacker chooses (CRIME, BREACH). Off (the default) sends neither.
  enum class Compression { Off, Plain, AlsoTls };
  void setCompression(Compression use) { compression_ = use; }

  // Sends commandText as one line and reads its status line into *reply,
  // keeping at most maxChars characters. A 480 answer is met with AUTHINFO
  // USER (and PASS on 381), then the command is sent again, at most three
  // times in all. Returns true when the code equals expectedCode. On false,
  // errorText() says why and *reply is empty when no answer came (cannot
  // transmit, no reply), else it holds the server's last status line. Any
  // 5xx answer fails ("fatal"), whatever was expected. A commandText with a
  // CR or LF in it is not sent (it would smuggle in a second command).
  [[nodiscard]] bool command(std::string_view commandText, std::string* reply,
                             std::size_t maxChars, int expectedCode);

  // With sendQuit, sends "QUIT" (the answer and any failure are ignored).
  // Then closes the socket and frees the buffer's block. Safe on a session
  // that is not connected. Never send QUIT on a connection that is out of
  // step (a listing was abandoned).
  void close(bool sendQuit);
  // Sends QUIT without waiting for its answer, so that several connections
  // take their leave in one round trip; the close(true) that follows reads
  // the answer instead of sending QUIT again. The rule of close holds.
  void sendQuit();

  void setTraceSink(TraceSink sink) { engine_.setTraceSink(std::move(sink)); }

  // --- Commands -----------------------------------------------------------

  // "GROUP %s". Sets currentGroup() to group ("" unless Selected) and
  // currentArticle() to -1. Selected: *count, *first, *last hold the reply's
  // three numbers (a number missing from the reply counts as 0, so a
  // malformed reply makes the group look empty), also stored as
  // firstArticle() and lastArticle(). A 211 with a number below 0 or above
  // kNntpMaxArticleNumber is Refused, errorText() "GROUP %s:  article
  // numbers out of range (%s)" with the reply. On other results the outputs
  // are unchanged. Any output pointer may be null.
  SelectResult selectGroup(std::string_view group, long* count = nullptr,
                           long* first = nullptr, long* last = nullptr);

  // "NEXT". Stepped with *number = currentArticle() = the reply's number;
  // otherwise both = lastArticle().
  NextResult next(long* number);

  // Fetches article job->number of job->group (selecting the group first
  // if it is not currentGroup()) into job->buffer (none: buffer()), from
  // position 0: header lines, an empty line, body lines, each with "\n",
  // leading stuffing dots removed, every line whole and byte for byte (a
  // header line is scored and looked at with its first kNntpReplyChars
  // characters, CR and NUL dropped). The buffer's tell() is then the
  // article's length; it is emptied first, and continues in a temporary
  // file beyond kMemorySpillBytes. An answer that ends without the "."
  // line is Failed. With job->headFirst, sends HEAD, scores each header
  // line with job->scorer, and sends BODY only when the sum is not below
  // the threshold; else sends ARTICLE. Fills job->result (also returned),
  // job->killReason and job->xref. Unavailable and Failed: errorText()
  // says why; the buffer holds a partial article.
  FetchResult fetchArticle(FetchJob* job);

  // Pipelined fetching (RFC 3977 section 3.5): several requests go out
  // before their answers are read, which come in the order sent. The
  // group must be currentGroup() (select it first).
  //
  // The GROUP of selectGroup sent ahead of requests: currentGroup() is
  // group from here on. False, with currentGroup() "" and errorText() "%s:
  //  cannot transmit", when it did not go out.
  [[nodiscard]] bool sendGroupRequest(std::string_view group);
  // Reads the answer to that GROUP, the oldest one not yet read, and takes
  // it as selectGroup does, except that a 480 is not met with a login (it
  // is Refused: the requests sent after it met no group).
  SelectResult readGroupAnswer();
  // Reads the oldest answer not yet read and drops it, data lines and all
  // (that of a request sent after a GROUP that failed). False when the
  // connection ended first. errorText() stays as it was (the GROUP's).
  [[nodiscard]] bool dropFetchAnswer();
  // Sends the request of job without reading the answer: "BODY %ld" when
  // job.isBodyDue, else "HEAD %ld" (headFirst) or "ARTICLE %ld". False,
  // errorText() "%s:  cannot transmit", when it did not go out.
  [[nodiscard]] bool sendFetchRequest(const FetchJob& job);
  // Reads the answer to job's request, the oldest one not yet read, as
  // fetchArticle reads it, into job->buffer (none: buffer()). Done with
  // job->result filled; BodyDue when a HEAD answer brought a header that
  // scoring keeps (job->isBodyDue is then set and the header is in the
  // buffer: send the BODY request next); LoginWanted when the server
  // answered 480 (nothing read beyond; ask again with fetchArticle, which
  // logs in, once the requests in flight are answered).
  FetchAnswer readFetchAnswer(FetchJob* job);
  // After readFetchAnswer said LoginWanted for job (and every request sent
  // after it was answered): logs in as command() does after a 480, then
  // fetches job with fetchArticle, the first send counted, so the dialogue
  // is that of fetchArticle meeting the 480. Fills job->result (also
  // returned); a refused login is Failed with loginFailure() set.
  FetchResult fetchAfterLogin(FetchJob* job);

  // "XHDR %s %ld-%ld" with a 200-byte line buffer. Calls callback(First,
  // first), callback(Group, currentGroup()), then callback(Line, line) for
  // every listed line. True when the listing ended, or when the command was
  // refused (nothing to list). False when the connection broke off, the
  // listing passed its bound (see kNntpListingSlackLines) or the callback
  // returned false; then the rest of the listing is unread and the
  // connection is out of step: do not use it again.
  [[nodiscard]] bool xhdr(std::string_view header, long first, long last,
                          const XhdrCallback& callback);

  // "XOVER %ld-%ld" (first < last) or "XOVER %ld-" (an open range), or
  // nothing when first is 0 and last is not above it. True with the
  // overview lines in buffer() (emptied first), each whole (CR and NUL
  // dropped) with "\n"; false on failure, with the lines before it there.
  // A listing past its bound (kNntpListingSlackLines, kNntpOverviewBytes,
  // kNntpOverviewLineChars) fails with errorText() "XOVER:  listing too
  // long" and the connection closed, since the rest of it is unread.
  [[nodiscard]] bool xover(long first, long last);

  // "DATE" for the new time stamp (else the clock's UTC time,
  // "%Y%m%d%H%M%S"), then "NEWGROUPS YYMMDD hhmmss GMT" when timeFile begins
  // with a 14-digit stamp, else "LIST". True with one group name per line
  // in buffer(). With updateTimeFile, a complete listing replaces timeFile
  // (text mode, atomically) by the new stamp; a failed one leaves it.
  [[nodiscard]] bool listNewGroups(const std::string& timeFile,
                                   bool updateTimeFile);
  // As listNewGroups, giving each group name to each as it arrives instead
  // of keeping it (buffer() is left alone); on a failure the names before
  // it have been given.
  using GroupNameConsumer = std::function<void(std::string_view name)>;
  [[nodiscard]] bool listNewGroups(const std::string& timeFile,
                                   bool updateTimeFile,
                                   const GroupNameConsumer& each);

  // Sends the length bytes of source from its position with "POST" (see
  // sendMessageBody in base/message_body.h): CR LF line ends become LF,
  // leading dots are doubled, addedHeader (one header line without line
  // end) goes before the empty line that ends the header. source stands after
  // the article (start + length) on return, whatever happened. Done also when
  // the final answer says the server has the article already (see
  // isAlreadyPosted: 435, or "441 435 ..."); any other refusal, 437
  // included, is Refused and keeps the article. After the transfer a refusal
  // sets errorText() to "POST:  article not accepted by server; not
  // posted\n\t(%s)" (code 441) or "POST:  %s", with the answer ("" when none
  // came).
  PostResult post(FileStream* source, long length,
                  std::string_view addedHeader);

  // As post, with "IHAVE %s" (messageId). Done also when IHAVE is answered
  // 435 (not wanted); then nothing is sent. An empty messageId sends
  // nothing and gives Refused with errorText() "IHAVE:  article has no
  // Message-ID" (the link stays usable; another destination may take it).
  PostResult ihave(FileStream* source, long length, std::string_view messageId,
                   std::string_view addedHeader);

  // --- State --------------------------------------------------------------

  const std::string& errorText() const { return errorText_; }
  // Why the last command failed at a login the server asked for: the
  // server refused the user or the password, or no user name was given
  // (then nothing is sent). None when no login failed.
  enum class LoginFailure { None, Refused, NoUser };
  LoginFailure loginFailure() const { return loginFailure_; }
  bool isConnected() const { return socket_.isConnected(); }
  bool isPostingForbidden() const { return isPostingForbidden_; }
  // The multi-line data of the last command (article, overview, groups).
  MemoryStream& buffer() { return buffer_; }
  LineSocket& socket() { return socket_; }

  const std::string& currentGroup() const { return currentGroup_; }
  // -1 until learnt after a GROUP.
  long currentArticle() const { return currentArticle_; }
  long firstArticle() const { return firstArticle_; }
  long lastArticle() const { return lastArticle_; }

 private:
  // Sets errorText_ from a format, cut to kNntpErrorChars.
  void setError(const char* format, ...) PRINTF_FORMAT(2, 3);
  // The AUTHINFO exchange after a 480. True when the server answered 281.
  bool authenticate(std::string* reply, std::size_t maxChars);
  // Reads a header into buffer (scoring with HEAD); Fetched with *hasBody
  // telling whether body lines follow in the same answer (ARTICLE).
  FetchResult readHeader(FetchJob* job, MemoryStream* buffer, bool* hasBody);
  // With headFirst sends BODY first; then readBodyLines.
  FetchResult readBody(const FetchJob& job, MemoryStream* buffer);
  // Copies body lines up to the "." into buffer.
  FetchResult readBodyLines(MemoryStream* buffer);
  // "ARTICLE %ld", "HEAD %ld" or "BODY %ld" for job.
  static std::string fetchCommand(const FetchJob& job);
  // The answer judged as command() does: a 5xx is fatal, expectedCode
  // succeeds, anything else fails; errorText() names commandText.
  bool judgeReply(std::string_view commandText, const std::string& reply,
                  int expectedCode);
  // Reads and judges the answer to the article that sendMessageBody sent
  // (isSent: its result), with the error texts of command(".").
  bool finishArticle(bool isSent, std::string* reply, int expectedCode);
  // Takes the answer to "GROUP currentGroup()" (text), isSelected when it
  // was 211, as selectGroup says.
  SelectResult takeGroupReply(const std::string& text, const std::string& reply,
                              bool isSelected, long* count, long* first,
                              long* last);
  // False, errorText() set, when text holds a line break (it would smuggle
  // in a command of its own).
  bool isOneLine(const std::string& text);
  // "MODE READER"; its answer does not matter. False when the connection
  // ended there.
  bool enterReaderMode();
  // CAPABILITIES, MODE READER unless READER is listed (and CAPABILITIES
  // again after a switch of modes), then COMPRESS DEFLATE if it is offered.
  // False when the connection ended or is out of step (then close it).
  bool negotiateCompression();
  // Reads the list that a 101 answer to CAPABILITIES announced.
  bool readCapabilities(std::vector<std::string>* capabilities);
  // The switch to TLS of setStartTls; false with errorText() set.
  bool startTls(const std::string& hostName);
  // Writes *line and a line feed into buffer() (*line is unchanged).
  bool writeBufferLine(std::string* line);

  LineSocket socket_;
  ReplyEngine engine_{&socket_};
  bool useTls_ = false;
  bool useStartTls_ = false;
  Compression compression_ = Compression::Off;
  bool isPostingForbidden_ = false;
  MemoryStream buffer_;
  std::string currentGroup_;
  long currentArticle_ = -1;
  long firstArticle_ = 0;
  long lastArticle_ = 0;
  std::string errorText_ = "unknown error condition";
  LoginFailure loginFailure_ = LoginFailure::None;
  std::string loginReply_;   // the 480 that readFetchAnswer met
  int sendsBefore_ = 0;      // the next command() was sent this often
  bool isQuitSent_ = false;  // by sendQuit; close reads the answer
  std::string user_;
  std::string password_;
};
