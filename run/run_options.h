#pragma once
// The settings of one run of kelpie: the command line, HOME and NNTPSERVER
// turned into one RunOptions record with up to six server destinations
// (driver/command_line.h reads them).
//
// The record is filled once by the main thread (installRunOptions) before
// any other thread exists; afterwards every thread reads it through
// runOptions() without locking, and nothing writes it again.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "base/sasl_bearer.h"
#include "run/version.h"

// Worker threads of the news engine: -t takes 1 .. kMaxThreads.
inline constexpr int kMaxThreads = 20;
inline constexpr int kDefaultThreads = 4;

// NNTP destinations: up to kMaxSendNntpServers in send mode (news is posted
// to each), one in every other mode.
inline constexpr int kMaxSendNntpServers = 4;
inline constexpr int kMaxOtherNntpServers = 1;

// Each part of a URL (user part, host part, user, password, host, port
// text) keeps at most this many characters; a longer one is refused with
// the usage text.
inline constexpr std::size_t kMaxUrlPartChars = 511;

// The newsrc and score paths hold at most this many characters; a longer
// one is refused with the usage text.
inline constexpr std::size_t kMaxPathChars = 259;

// -c without a number keeps this many articles per group unread.
inline constexpr int kDefaultCatchUpKeep = 10;

// One server destination. A string that was not given is nullopt (the
// start log shows it as "(null)"); an empty string was given empty.
struct ServerUrl {
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // TCP port; -1 means the service table's port for the protocol.
  int port = -1;
  // Given with the scheme's TLS form (pop3s, nntps, smtps): TLS from the
  // first byte (RFC 8314), and the port default of the TLS service.
  bool isTls = false;
  // Given with the scheme nntp+starttls: the connection switches to TLS with
  // STARTTLS (RFC 4642) before anything else is sent, and fails when the server
  // does not offer it.
  bool isStartTls = false;
  // Given as "user;auth=<mechanism>@host" (RFC 2384's form): log in with
  // that SASL mechanism, the password being the OAuth 2.0 token. nullopt:
  // the protocol's usual login.
  std::optional<BearerMechanism> bearer;

  // The host, or nullptr if none was given (for LineSocket::connect).
  const char* hostOrNull() const { return host ? host->c_str() : nullptr; }
};

// The run mode chosen by -s, -c and -Q; the numbers are stable (tests
// compare them).
enum class RunMode : int { Receive = 0, Send = 1, CatchUp = 2, Query = 3 };

// All settings of one run.
struct RunOptions {
  std::string programName;                // argv[0] after its last "/" or "\"
  std::string homeDirectory;              // HOME, or "."; -h
  std::string newsrcPath;                 // "<home>/newsrc"; -N
  std::string scorePath;                  // "<home>/score"; -K
  bool scorePathGiven = false;            // -K was given
  RunMode mode = RunMode::Receive;        // -s, -c, -Q: the last one wins
  bool getMail = true;                    // -m clears it
  bool getNews = true;                    // -n clears it, -u sets it
  bool summary = false;                   // -u
  bool readOnly = false;                  // -r
  bool forceDelete = false;               // -D
  bool pipelining = false;                // -P
  bool compressOverTls = false;           // -P given twice
  bool useApop = true;                    // -Y clears it
  bool processXref = true;                // -x clears it
  bool addNewGroups = false;              // -a
  int catchUpKeep = kDefaultCatchUpKeep;  // -c[n], never negative
  unsigned long maxPacketBytes = 0;       // -k n: n * 1000 (clamped); 0 = none
  int strategy = 1;                       // -S n
  int threads = kDefaultThreads;          // -t n, 1 .. kMaxThreads
  long throughputLimit = 0;               // -T n
  std::optional<std::string> recipientSuffix;  // -E text
  bool statusMail = false;                     // -M
  ServerUrl smtp;
  ServerUrl pop3;
  std::array<ServerUrl, kMaxSendNntpServers> nntp;
  int nntpCount = 0;  // valid entries of nntp
};

// Which servers the run's mode talks to: the NNTP servers in send and
// catch-up mode and, with news, in receive and query mode; the POP3 server
// in receive and query mode with mail; the SMTP gateway in send mode.
bool doNntpServersMatter(const RunOptions& options);
bool doesPop3ServerMatter(const RunOptions& options);
bool doesSmtpServerMatter(const RunOptions& options);

// The run's settings. Before installRunOptions they are the defaults.
const RunOptions& runOptions();

// Makes options the run's settings. Requires: only the main thread runs
// (main, or a test before it starts threads).
void installRunOptions(RunOptions options);
