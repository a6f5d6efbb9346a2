#pragma once
// The one request/reply engine under POP3, NNTP and SMTP: it sends a
// command line and reads what the server answered — the status line, and
// for a multi-line answer its lines — within a bound on their number and
// total size, so that an endless answer ends the exchange with an error
// instead of growing memory. It judges nothing (each protocol judges its
// own status line) and logs nothing (its callers report).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class LineSocket;

// How much of a multi-line answer that is not an article a client takes:
// at most maxLines lines and maxBytes bytes of them (each line counted with
// its line end, as kept after the line cut).
struct ReplyBound {
  std::size_t maxLines = 0;
  std::size_t maxBytes = 0;
};

// clang-format off
enum class [[nodiscard]] ReplyRead {
  Answered = 0,  // the whole answer came
  NotSent = 1,   // the command could not be sent (not connected, failed)
  NoReply = 2,   // the connection ended before the status line
  Broken = 3,    // the connection ended inside a multi-line answer
  TooLarge = 4,  // the answer passed its bound: the rest is unread, so the
                 // connection is out of step with the server
  Stopped = 5,   // the line consumer stopped a dot-ended block; the rest
                 // is unread, the connection out of step
};
// clang-format on

// "TLS with <host> failed: <reason>", the one form of a failed TLS
// handshake or certificate check; reason is LineSocket::tlsFailure().
std::string tlsFailureText(std::string_view host, std::string_view reason);

// One client's side of the dialogue on socket. Owns nothing: *socket must
// outlive the engine. One thread at a time, as the socket.
class ReplyEngine {
 public:
  // Gets every command line sent (isSent true, as traceText gives it) and
  // every status line received (isSent false); no data lines.
  using TraceSink = std::function<void(bool isSent, std::string_view line)>;
  // Takes one line of a dot-ended block; returns false to stop the block.
  using LineConsumer = std::function<bool(std::string_view line)>;

  explicit ReplyEngine(LineSocket* socket) : socket_(socket) {}

  void setTraceSink(TraceSink sink) { traceSink_ = std::move(sink); }
  // Shows in the trace a line that went out another way (the "." that
  // ends a message text).
  void traceSent(std::string_view line) {
    if (traceSink_) traceSink_(true, line);
  }

  // Sends line and "\n" in one send (the channel's text mode puts CR LF on
  // the wire); the trace shows traceText instead (a password hidden). False
  // at once when not connected, or when the send failed.
  [[nodiscard]] bool send(std::string_view line, std::string_view traceText);
  [[nodiscard]] bool send(std::string_view line) { return send(line, line); }

  // Reads one status line into *status, at most maxChars characters kept
  // (the rest of a longer line is dropped). False with *status empty when
  // the connection ended first.
  [[nodiscard]] bool readStatus(std::string* status, std::size_t maxChars);

  // send, then readStatus: Answered, NotSent or NoReply (*status empty for
  // both).
  ReplyRead request(std::string_view line, std::string* status,
                    std::size_t maxChars);

  // Reads a reply whose lines continue while their fourth character is "-"
  // ("250-first", "250 last"; RFC 5321 section 4.2.1). *status gets its last
  // line; texts, if not null, gets the text after the code of every line
  // ("" for a line of four characters or fewer). The bound counts every
  // line read. Answered; NoReply when the connection ended first (also
  // inside the reply; *status empty); TooLarge past the bound.
  ReplyRead readContinued(std::string* status, std::size_t maxChars,
                          const ReplyBound& bound,
                          std::vector<std::string>* texts);

  // Reads the lines of a dot-ended block that a status line announced,
  // each with a doubled leading dot made single and cut to maxChars, and
  // hands them to each in order. Answered at the lone "."; Broken when the
  // connection ended first; TooLarge when a line would pass the bound (it
  // is not handed on); Stopped when each returned false.
  ReplyRead readBlock(std::size_t maxChars, const ReplyBound& bound,
                      const LineConsumer& each);
  // As readBlock, keeping the lines in *lines (emptied first).
  ReplyRead readBlock(std::size_t maxChars, const ReplyBound& bound,
                      std::vector<std::string>* lines);

 private:
  LineSocket* socket_;
  TraceSink traceSink_;
};
