/*
 * Checks the POP3 client in three layers: the pure parsing functions by tables of input and
 * expected result, whole logins and single commands against fake servers on the loopback address,
 * and the reading of a message into a stream. The session fixture gives every session its own run
 * flags, records pauses instead of waiting, and captures the log, so a test can compare both what
 * the server received and what was logged. Fault hooks replace the fake server's answer to chosen
 * lines and may drop the connection after it. Tests wait until the server is idle before they read
 * the lines it recorded. The reception tests build on the same fixture and put raw wire bytes
 * behind the answer to RETR.
 */
#include "mail/pop3_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/file_stream.h"
#include "base/line_socket.h"
#include "mail/pop3_login.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/output_capture.h"
#include "tests/support/test_report.h"

namespace {

using Lines = std::vector<std::string>;

// A loopback port on which nothing listens.
int closedPort() {
  // The zeroed address leaves the port at 0, so bind lets the kernel choose a free one and
  // getsockname reports which. The socket never listens, and it is closed before the port is used,
  // so a connect to that port is refused at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The address holds the port in network byte order; callers want the host's.
  return ntohs(address.sin_port);
}

// A loopback port that takes connections (the kernel completes them) and
// never says a word, as a TLS port does to a plain client.
class SilentListener {
 public:
  // Binds to a port of the kernel's choice and listens without ever calling accept. The backlog is
  // enough for a client's connect to succeed, so the client gets as far as waiting for a greeting
  // that never comes.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::listen(fd_, 4);
    socklen_t length = sizeof address;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Lives as long as the listener object, so the port keeps taking connections until the end of
  // the test's scope.
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// --- Parsing ---

TEST(Pop3StatusLine, JudgesStatusWord) {
  // One status line with its expected judgement and the reply text that must remain once the
  // status word and exactly one character after it are gone.
  struct Case {
    const char* line;
    Pop3Status status;
    const char* text;
  };
  // In "+OK[IN-USE] x" the letters end at "[", so the word is "+OK", the "[" is dropped as the
  // separator and "IN-USE] x" remains. In "+OKAY done" the letters run on to the blank, which
  // makes another word and a BadReply, yet the text "done" is still handed out. "200 hello" begins
  // with no sign at all, so its text stays empty.
  const Case cases[] = {
      {"+OK 2 320", Pop3Status::Ok, "2 320"},
      {"+OK", Pop3Status::Ok, ""},
      {"+OK ", Pop3Status::Ok, ""},
      {"+OK  two blanks", Pop3Status::Ok, " two blanks"},
      {"+OK\tready", Pop3Status::Ok, "ready"},  // any one separator
      {"+OK[IN-USE] x", Pop3Status::Ok, "IN-USE] x"},
      {"-ERR mailbox locked", Pop3Status::ErrReply, "mailbox locked"},
      {"-ERR", Pop3Status::ErrReply, ""},
      {"+OKAY done", Pop3Status::BadReply, "done"},
      {"+ok", Pop3Status::BadReply, ""},  // exact word, letter case included
      {"-err no", Pop3Status::BadReply, "no"},
      {"+", Pop3Status::BadReply, ""},
      {"OK", Pop3Status::BadReply, ""},
      {"", Pop3Status::BadReply, ""},
      {"200 hello", Pop3Status::BadReply, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts with a value that no case expects, so a judgement that forgets to store or clear the
    // text shows up.
    std::string text = "stale";
    EXPECT_EQ(c.status, judgeStatusLine(c.line, &text));
    EXPECT_EQ(c.text, text);
  }
  // A caller that needs only the status may pass no text pointer.
  EXPECT_EQ(Pop3Status::Ok, judgeStatusLine("+OK", nullptr));
}

TEST(Pop3ApopTimeStamp, TakesFirstAngleBracketPair) {
  struct Case {
    const char* text;
    const char* stamp;  // nullptr: none
  };
  // For "<<x>" the first "<" is at index 0 and the first ">" after it at index 3, so the inner "<"
  // belongs to the stamp. An empty pair "<>" counts as a stamp too; a greeting with just one of
  // the two brackets offers none.
  const Case cases[] = {
      {"ready <3812.900157233.pop>", "<3812.900157233.pop>"},
      {"Dovecot ready. <44be.1.6b29b7fd.0MlE+/=@vm>",
       "<44be.1.6b29b7fd.0MlE+/=@vm>"},
      {"a > b <c> <d>", "<c>"},  // ">" before the "<" does not count
      {"<<x>", "<<x>"},
      {"<>", "<>"},
      {"ready <4711", nullptr},
      {"ready 4711>", nullptr},
      {"ready", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> stamp = findApopTimeStamp(c.text);
    // An assertion that ends the test, because the comparison below reads the optional, which must
    // not be empty then.
    ASSERT_EQ(c.stamp != nullptr, stamp.has_value());
    if (c.stamp != nullptr) {
      EXPECT_EQ(c.stamp, *stamp);
    }
  }
}

TEST(Pop3ApopDigest, IsLowerCaseHexMd5OfStampAndPassword) {
  // The example of RFC 1939 section 7.
  EXPECT_EQ("c4c9334bac560ecc979e58001b3e22fb",
            apopDigest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf"));
  // RFC 1321 test suite: MD5("") and MD5("abc") split between the parts.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", apopDigest("", ""));
  // "a" and "bc" must hash like "abc": a separator between stamp and password, or a line end after
  // them, would change the digest.
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", apopDigest("a", "bc"));
}

TEST(Pop3StatText, NeedsTwoNumbers) {
  struct Case {
    const char* text;
    bool isRead;
    int count;
    long size;
  };
  // Blanks before and between the numbers are skipped and text after the second number is ignored.
  // The size 3000000000 is more than a 32-bit int can hold, which is why size is a long while
  // count is an int.
  const Case cases[] = {
      {"2 320", true, 2, 320},
      {"0 0", true, 0, 0},
      {"  7   12345 extra", true, 7, 12345},
      {"1 3000000000", true, 1, 3000000000L},
      {"5", false, 0, 0},
      {"", false, 0, 0},
      {"many 10", false, 0, 0},
      {"-1 10", false, 0, 0},  // a negative count is no count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -7, so finding it again after a refused text proves that neither output was
    // touched, not even the count of "5", whose size is missing.
    int count = -7;
    long size = -7;
    EXPECT_EQ(c.isRead, parseStatText(c.text, &count, &size));
    EXPECT_EQ(c.isRead ? c.count : -7, count);
    EXPECT_EQ(c.isRead ? c.size : -7, size);
  }
}

// --- Sessions against a loopback mailbox ---

class Pop3SessionTest : public testing::Test {
 protected:
  // Settings for a session under test. The fixture's own flags replace the process-wide ones, so
  // that every test starts with the first connect and the first STAT still to be logged, whatever
  // ran before it. The sleep hook only notes the seconds, which spares the test the fallback's
  // real pauses.
  Pop3Settings settings() {
    Pop3Settings s;
    s.flags = &flags_;
    s.sleep = [this](int seconds) { sleeps_.push_back(seconds); };
    return s;
  }
  // Opens the fake server's mailbox through the login sequence and returns its result: the number
  // of messages, or -1 after a failure.
  int openOn(Pop3Session* session, const FakePop3Server& server,
             const char* user, const char* password, bool showSize = false) {
    // A null pointer becomes an absent value, which the login sequence can tell from an empty
    // string.
    std::optional<std::string> u;
    std::optional<std::string> p;
    if (user != nullptr) u = user;
    if (password != nullptr) p = password;
    return openMailbox(session, "127.0.0.1", u, p, server.port(), showSize);
  }

  TestReport report_;
  // Must outlive the sessions that point to it. Sessions are locals of the test bodies, so they
  // are gone before the fixture is.
  Pop3RunFlags flags_;
  std::vector<int> sleeps_;
};

// Two messages make the expected count of a successful login 2, which differs both from the
// failure value -1 and from an empty mailbox.
const std::vector<std::string> kTwoMessages = {"Subject: one\n\nbody 1\n",
                                               "Subject: two\n\nbody 2\n"};

// The server's default greeting carries the time stamp of the RFC 1939 example, so user mrose with
// password tanstaaf must send the digest printed there.
TEST_F(Pop3SessionTest, OpenUsesApopWhenGreetingOffersTimeStamp) {
  FakePop3Server server(kTwoMessages);
  Pop3Session session(settings());
  EXPECT_EQ(2, openOn(&session, server, "mrose", "tanstaaf"));
  (void)session.quit();
  session.close();
  // The client's close does not mean that the server has taken in everything; wait before reading
  // its record.
  server.waitIdle();
  EXPECT_EQ(
      (Lines{"APOP mrose c4c9334bac560ecc979e58001b3e22fb", "STAT", "QUIT"}),
      server.allLines());
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: APOP autentication succeeded\n"
      "kelpie: you have 2 mail messages\n",
      report_.log());
  // A successful login clears both flags: the connection attempt the first, the STAT the second.
  EXPECT_FALSE(flags_.isFirstConnect);
  EXPECT_FALSE(flags_.isFirstStat);
}

// APOP must be left out for three reasons: it is switched off, there is no password, or the
// greeting lacks a complete "<...>" pair. The log is not looked at here, only the commands that
// reach the server.
TEST_F(Pop3SessionTest, OpenUsesUserPassWithoutApopChance) {
  struct Case {
    const char* what;
    const char* greeting;
    bool useApop;
    const char* password;
    Lines lines;
  };
  const Case cases[] = {
      {"-Y",
       FakePop3Server::kApopGreeting,
       false,
       "tanstaaf",
       {"USER mrose", "PASS tanstaaf", "STAT"}},
      {"no password",
       FakePop3Server::kApopGreeting,
       true,
       nullptr,
       {"USER mrose", "PASS ", "STAT"}},
      {"no >",
       "+OK ready <4711",
       true,
       "tanstaaf",
       {"USER mrose", "PASS tanstaaf", "STAT"}},
      {"no <",
       "+OK ready 4711>",
       true,
       "tanstaaf",
       {"USER mrose", "PASS tanstaaf", "STAT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePop3Server server(kTwoMessages, c.greeting);
    Pop3Settings s = settings();
    s.useApop = c.useApop;
    Pop3Session session(std::move(s));
    // Without a password an empty "PASS " goes out, which the fake server refuses; the login then
    // gives -1 and ends with QUIT before any STAT.
    const int expected = c.password != nullptr ? 2 : -1;
    EXPECT_EQ(expected, openOn(&session, server, "mrose", c.password));
    // Closed without a QUIT, so the lines of a successful login end with STAT.
    session.close();
    server.waitIdle();
    Lines lines = c.lines;
    if (c.password == nullptr) lines = {"USER mrose", "PASS ", "QUIT"};
    EXPECT_EQ(lines, server.allLines());
  }
}

TEST_F(Pop3SessionTest, ApopTooLongForWorkAreaUsesUserPass) {
  // 400 characters and the two brackets make a stamp of 402, which leaves 511 - 402 = 109
  // characters for the password.
  const std::string stamp = "<" + std::string(400, 's') + ">";
  FakePop3Server server(kTwoMessages, "+OK ready " + stamp);
  Pop3Session session(settings());
  // 402 + 109 = 511 characters fit, one more does not.
  const std::string fits(109, 'p');
  // Neither password is the mailbox's, so both opens give -1 and only the path differs: the first
  // open tries APOP and then USER and PASS on a second connection, the second goes straight to
  // USER and PASS.
  EXPECT_EQ(-1, openOn(&session, server, "mrose", fits.c_str()));
  const std::string tooLong(110, 'p');
  EXPECT_EQ(-1, openOn(&session, server, "mrose", tooLong.c_str()));
  server.waitIdle();
  const auto sessions = server.sessions();
  ASSERT_EQ(3u, sessions.size());  // the refused APOP retries once
  // rfind with start 0 can match only at the beginning, so this tests the prefix; the digest
  // itself does not matter here.
  EXPECT_EQ(0u, sessions[0][0].rfind("APOP mrose ", 0));
  EXPECT_EQ((Lines{"USER mrose", "PASS " + fits, "QUIT"}), sessions[1]);
  EXPECT_EQ((Lines{"USER mrose", "PASS " + tooLong, "QUIT"}), sessions[2]);
}

TEST_F(Pop3SessionTest, RefusedApopFallsBackToUserPassOnNewConnection) {
  FakePop3Server server(kTwoMessages);
  Pop3Session session(settings());
  // A wrong password: APOP is refused, and so is USER/PASS afterwards.
  EXPECT_EQ(-1, openOn(&session, server, "mrose", "wrong"));
  server.waitIdle();
  ASSERT_EQ(2, server.connectionCount());
  // One list of received lines per connection, in the order the connections were made.
  const auto sessions = server.sessions();
  EXPECT_EQ((Lines{"APOP mrose " +
                       apopDigest("<1896.697170952@dbc.mtview.ca.us>", "wrong"),
                   "QUIT"}),
            sessions[0]);
  EXPECT_EQ((Lines{"USER mrose", "PASS wrong", "QUIT"}), sessions[1]);
  // One pause before the refused connection is closed and one after it, as recorded by the sleep
  // hook; no time really passes.
  EXPECT_EQ((std::vector<int>{5, 5}), sleeps_);
  // The second connection is not announced, since the first attempt cleared the flag. The refusal
  // text appears twice, once for APOP and once for PASS.
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: [AUTH] Authentication failed.\n"
      "kelpie: APOP autentication failed, retrying without\n"
      "kelpie: Disable APOP detection with -Y\n"
      "kelpie: [AUTH] Authentication failed.\n",
      report_.log());
}

TEST_F(Pop3SessionTest, FallbackLogsInAndLaterOpenTriesApopAgain) {
  FakePop3Server server(kTwoMessages);
  server.setFaultHook([](const std::string& line,
                         int session) -> std::optional<FakePop3Server::Fault> {
    // Only the first connection (index 0) refuses APOP, although the password is right. An empty
    // result leaves the answer to the fake server, so the retry and the later login succeed.
    if (session == 0 && line.rfind("APOP", 0) == 0)
      return FakePop3Server::Fault{"-ERR authentication failed\r\n"};
    return std::nullopt;
  });
  Pop3Session session(settings());
  EXPECT_EQ(2, openOn(&session, server, "mrose", "tanstaaf"));
  (void)session.quit();
  session.close();
  // The same session object is opened again. The refusal of the earlier open is not remembered, so
  // the third connection begins with APOP once more.
  EXPECT_EQ(2, openOn(&session, server, "mrose", "tanstaaf"));
  session.close();
  server.waitIdle();
  const auto sessions = server.sessions();
  ASSERT_EQ(3u, sessions.size());
  EXPECT_EQ((Lines{"USER mrose", "PASS tanstaaf", "STAT", "QUIT"}),
            sessions[1]);
  EXPECT_EQ((Lines{"APOP mrose c4c9334bac560ecc979e58001b3e22fb", "STAT"}),
            sessions[2]);
  // The connection is announced once; the count only by the first STAT.
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: authentication failed\n"
      "kelpie: APOP autentication failed, retrying without\n"
      "kelpie: Disable APOP detection with -Y\n"
      "kelpie: you have 2 mail messages\n"
      "kelpie: APOP autentication succeeded\n",
      report_.log());
}

TEST_F(Pop3SessionTest, RefusedGreetingQuitsAndFails) {
  struct Case {
    const char* greeting;
    Lines lines;
  };
  // The first greeting is a refusal, the other two carry a wrong or no status word. In each case
  // the server did answer, so it gets a QUIT although no login was tried.
  const Case cases[] = {
      {"-ERR go away", {"QUIT"}},
      {"+OKAY hello", {"QUIT"}},
      {"* OK IMAP", {"QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    // A new server and session for each case, but the flags belong to the fixture: the connection
    // is therefore announced for the first case only.
    FakePop3Server server(kTwoMessages, c.greeting);
    Pop3Session session(settings());
    EXPECT_EQ(-1, openOn(&session, server, "mrose", "tanstaaf"));
    EXPECT_FALSE(session.isConnected());
    server.waitIdle();
    EXPECT_EQ(c.lines, server.allLines());
  }
  // A refused greeting says what the server said.
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: greeting of pop3 server 127.0.0.1: -ERR go away\n"
      "kelpie: greeting of pop3 server 127.0.0.1: +OKAY hello\n"
      "kelpie: greeting of pop3 server 127.0.0.1: * OK IMAP\n",
      report_.log());
}

TEST_F(Pop3SessionTest, SilentServerFailsWithoutQuit) {
  // The connection is dropped before a single byte is sent. That is a NoReply, and a QUIT to a
  // server that is gone would be pointless, so no line may arrive.
  ScriptServer server([](ScriptConnection& c) { c.drop(); });
  Pop3Session session(settings());
  EXPECT_EQ(-1,
            openMailbox(&session, "127.0.0.1", "u", "p", server.port(), false));
  server.waitIdle();
  EXPECT_EQ(Lines{}, server.allLines());
}

TEST_F(Pop3SessionTest, OnlyFirstConnectFailureIsLogged) {
  // Both opens go to the same refusing port. The first failure clears the first-connect flag, so
  // the second one gives the same -1 but adds nothing to the log.
  const int port = closedPort();
  Pop3Session session(settings());
  EXPECT_EQ(-1, openMailbox(&session, "127.0.0.1", "u", "p", port, false));
  EXPECT_EQ(-1, openMailbox(&session, "127.0.0.1", "u", "p", port, false));
  EXPECT_EQ(
      "kelpie: cannot connect to pop3 server 127.0.0.1: Connection refused\n",
      report_.log());
}

TEST(Pop3Capability, FindsTheCapabilityWordIgnoringCase) {
  // Only the first word of an entry names a capability. Here "PIPELINING" is found through the
  // third entry, in lower case, and not through the parameter in the second.
  const std::vector<std::string> list = {"TOP", "SASL PLAIN PIPELINING",
                                         "pipelining", "UIDL"};
  EXPECT_TRUE(hasCapability(list, "PIPELINING"));
  EXPECT_TRUE(hasCapability(list, "SASL"));
  // With the word present only as a parameter of SASL the answer must be no; otherwise a client
  // would pipeline to a server that never offered it.
  EXPECT_FALSE(hasCapability({"SASL PIPELINING", "TOP"}, "PIPELINING"));
  EXPECT_FALSE(hasCapability({}, "PIPELINING"));
}

TEST_F(Pop3SessionTest, CapaAndAnswersReadInTheOrderSent) {
  struct Case {
    const char* name;
    std::string reply;  // to CAPA
    Pop3Status status;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {"listed",
       "+OK\r\nTOP\r\nPIPELINING\r\n.\r\n",
       Pop3Status::Ok,
       {"TOP", "PIPELINING"}},
      {"no CAPA", "-ERR unknown command\r\n", Pop3Status::ErrReply, {}},
      {"cut list", "+OK\r\nTOP\r\n", Pop3Status::NoReply, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Server server(kTwoMessages);
    const std::string reply = c.reply;
    // Marks the case in which the server sends part of the list and then drops the connection, so
    // the closing "." never comes.
    const bool isCut = c.status == Pop3Status::NoReply;
    server.setFaultHook(
        [reply, isCut](const std::string& line,
                       int) -> std::optional<FakePop3Server::Fault> {
          if (line == "CAPA") return FakePop3Server::Fault{reply, isCut};
          return std::nullopt;
        });
    Pop3Session session(settings());
    ASSERT_EQ(2, openOn(&session, server, "mrose", "tanstaaf"));
    std::vector<std::string> list;
    EXPECT_EQ(c.status, session.capa(&list));
    // For the cut list this expects an empty result, although the line "TOP" did arrive: a list
    // without its end is not handed out in part.
    EXPECT_EQ(c.list, list);
    if (!isCut) {
      // Two commands out before either answer is read.
      ASSERT_TRUE(session.sendOnly("RETR", 9));
      // There is no message 9, so the first command will fail and the second succeed. Different
      // outcomes show that each answer is matched to its own command.
      ASSERT_TRUE(session.sendOnly("DELE", 1));
      // A status line does not say which command it answers. The caller has to read in the order
      // of sending and name the command again, so that the error text fits.
      EXPECT_EQ(Pop3Status::ErrReply, session.readAnswer("RETR", 9));
      EXPECT_EQ("RETR 9: -ERR There's no message 9.", session.errorText());
      EXPECT_EQ(Pop3Status::Ok, session.readAnswer("DELE", 1));
    }
    session.close();
    server.waitIdle();
  }
}

TEST_F(Pop3SessionTest, SilentServerIsGivenUpForWantOfAGreeting) {
  SilentListener silent;
  Pop3Settings s = settings();
  // Shortens the default wait of 20 seconds. The error text counts in whole seconds, and 200 ms
  // appears in it as 1.
  s.greetingWaitMs = 200;
  Pop3Session session(std::move(s));
  EXPECT_EQ(-1,
            openMailbox(&session, "127.0.0.1", "u", "p", silent.port(), false));
  // Giving up on the greeting must also close the socket, so that the session can be opened again.
  EXPECT_FALSE(session.isConnected());
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: no greeting from pop3 server 127.0.0.1 within 1 seconds; a TLS "
      "port (pop3s://) waits for the client to speak first\n",
      report_.log());
}

TEST_F(Pop3SessionTest, RefusedLoginLogsReplyAndQuits) {
  struct Case {
    const char* refused;  // the command answered -ERR
    Lines lines;
  };
  // Each refusal stops the sequence at that command: after a refused USER no PASS follows, after a
  // refused PASS no STAT. A QUIT ends the connection every time.
  const Case cases[] = {
      {"USER", {"USER mrose", "QUIT"}},
      {"PASS", {"USER mrose", "PASS tanstaaf", "QUIT"}},
      {"STAT", {"USER mrose", "PASS tanstaaf", "STAT", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    // A greeting without a time stamp keeps the login on USER and PASS, here and in the tests
    // below that are not about APOP.
    FakePop3Server server(kTwoMessages, "+OK no stamp");
    const std::string refused = c.refused;
    server.setFaultHook([refused](const std::string& line,
                                  int) -> std::optional<FakePop3Server::Fault> {
      // Compares the beginning of the line only, since USER and PASS carry an argument.
      if (line.rfind(refused, 0) == 0)
        return FakePop3Server::Fault{"-ERR not you\r\n"};
      return std::nullopt;
    });
    Pop3Session session(settings());
    EXPECT_EQ(-1, openOn(&session, server, "mrose", "tanstaaf"));
    server.waitIdle();
    EXPECT_EQ(c.lines, server.allLines());
  }
  // USER and PASS give the refusal's text, STAT names the command too.
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: not you\n"
      "kelpie: not you\n"
      "kelpie: STAT: -ERR not you\n",
      report_.log());
}

// The single calls only set errorText(); the login sequence logs it.
TEST_F(Pop3SessionTest, SingleCallsSetTheErrorTextAndLogNothing) {
  // One session serves the whole test: a failed connect leaves it closed and ready for the next
  // connect.
  Pop3Session session(settings());
  EXPECT_FALSE(session.connect("127.0.0.1", closedPort()));
  EXPECT_EQ("cannot connect to pop3 server 127.0.0.1: Connection refused",
            session.errorText());
  EXPECT_EQ("", session.tlsErrorText());

  FakePop3Server server(kTwoMessages, "+OK no stamp");
  server.setFaultHook(
      [](const std::string& line, int) -> std::optional<FakePop3Server::Fault> {
        if (line.starts_with("PASS"))
          return FakePop3Server::Fault{"-ERR not you\r\n"};
        // The status word is right but the text has no numbers, so the command itself succeeds and
        // the parsing turns the result into BadReply.
        if (line == "STAT") return FakePop3Server::Fault{"+OK many\r\n"};
        return std::nullopt;
      });
  ASSERT_TRUE(session.connect("127.0.0.1", server.port()));
  std::string greeting;
  ASSERT_TRUE(session.greet(&greeting));
  EXPECT_EQ("no stamp", greeting);
  EXPECT_EQ(Pop3Status::ErrReply, session.userPass("mrose", "tanstaaf"));
  EXPECT_EQ("not you", session.errorText());
  int count = -1;
  long size = -1;
  // The hook answers STAT even though the login was refused before; the single calls keep no order
  // among themselves, which is the task of the login sequence.
  EXPECT_EQ(Pop3Status::BadReply, session.stat(&count, &size));
  EXPECT_EQ("bad STAT reply: many", session.errorText());
  EXPECT_EQ(-1, count);
  session.close();
  EXPECT_EQ("", report_.log());
}

// --- Token logins (AUTH, RFC 5034) ---

TEST_F(Pop3SessionTest, TokenLoginSendsAuthAndNeverApopOrUser) {
  // The base64 texts are those of the messages byte for byte: user jo, the
  // token after "Bearer ", ^A separators.
  const std::string kShort = "ya29.short";
  // The 305 characters of this token grow by a third in base64, so the response alone is longer
  // than the 255 an AUTH command may take.
  const std::string kLong = "ya29." + std::string(300, 't');
  // 158 characters make "AUTH XOAUTH2 <response>" CR LF exactly 255.
  const std::string kEdge(158, 'e');
  // The sum for kEdge: 20 bytes before the token, 158 of token and 2 separators are 180 bytes,
  // which base64 turns into 240 characters; "AUTH XOAUTH2 " adds 13 and CR LF 2, which gives 255.
  // One more byte of token would need another base64 group of four and push the response to a line
  // of its own.
  struct Case {
    const char* name;
    BearerMechanism mechanism;
    std::string token;
    // One answer is used up by each line the client sends, the response and cancel lines included.
    // The greeting is not part of it.
    Lines script;  // the server's answers, in turn
    Lines sent;
    int count;
    // What is left of the case's log once the connection and count lines are taken out.
    const char* log;
  };
  // A script that ends in a refusal also holds the answer to the QUIT that the login sequence
  // sends. In the last case the long token keeps the response off the command line, so a server
  // that does not know the mechanism never receives the token.
  const Case cases[] = {
      {"xoauth2 accepted",
       BearerMechanism::XOAuth2,
       kShort,
       {"+OK Logged in.", "+OK 2 40"},
       {"AUTH XOAUTH2 dXNlcj1qbwFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "STAT",
        "QUIT"},
       2,
       ""},
      {"oauthbearer accepted",
       BearerMechanism::OAuthBearer,
       kShort,
       {"+OK Logged in.", "+OK 2 40"},
       {"AUTH OAUTHBEARER bixhPWpvLAFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "STAT",
        "QUIT"},
       2,
       ""},
      {"255 characters still on the command",
       BearerMechanism::XOAuth2,
       kEdge,
       {"+OK Logged in.", "+OK 2 40"},
       {"AUTH XOAUTH2 "
        "dXNlcj1qbwFhdXRoPUJlYXJlciBlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZW"
        "VlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVl"
        "ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZW"
        "VlZWVlZWVlZWVlZWVlZWVlZWVlZQEB",
        "STAT", "QUIT"},
       2,
       ""},
      {"a long response waits for the empty challenge",
       BearerMechanism::OAuthBearer,
       kLong,
       {"+ ", "+OK Logged in.", "+OK 2 40"},
       {"AUTH OAUTHBEARER",
        "bixhPWpvLAFhdXRoPUJlYXJlciB5YTI5LnR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dH"
        "R0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0"
        "dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dH"
        "R0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0"
        "dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dH"
        "R0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0"
        "dHR0dHR0dHR0dAEB",
        "STAT", "QUIT"},
       2,
       ""},
      {"xoauth2 error challenge gets the empty response",
       BearerMechanism::XOAuth2,
       kShort,
       {"+ eyJzdGF0dXMiOiI0MDEifQ==", "-ERR [AUTH] Invalid token", "+OK Bye"},
       {"AUTH XOAUTH2 dXNlcj1qbwFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "",
        "QUIT"},
       -1,
       "kelpie: pop3 server 127.0.0.1 refused the token of jo: -ERR [AUTH] "
       "Invalid token\n"},
      {"oauthbearer error challenge gets ^A",
       BearerMechanism::OAuthBearer,
       kShort,
       {"+ eyJzdGF0dXMiOiI0MDEifQ==", "-ERR [AUTH] Invalid token", "+OK Bye"},
       {"AUTH OAUTHBEARER bixhPWpvLAFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "AQ==",
        "QUIT"},
       -1,
       "kelpie: pop3 server 127.0.0.1 refused the token of jo: -ERR [AUTH] "
       "Invalid token\n"},
      {"a second challenge is cancelled",
       BearerMechanism::XOAuth2,
       kShort,
       {"+ e30=", "+ e30=", "-ERR cancelled", "+OK Bye"},
       {"AUTH XOAUTH2 dXNlcj1qbwFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "", "*",
        "QUIT"},
       -1,
       "kelpie: pop3 server 127.0.0.1 refused the token of jo: -ERR "
       "cancelled\n"},
      {"mechanism not offered",
       BearerMechanism::XOAuth2,
       kLong,
       {"-ERR Unsupported authentication mechanism.", "+OK Bye"},
       {"AUTH XOAUTH2", "QUIT"},
       -1,
       "kelpie: pop3 server 127.0.0.1 refused the token of jo: -ERR "
       "Unsupported authentication mechanism.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured log grows over all cases; this marks where the present one begins.
    const std::size_t logStart = report_.log().size();
    FakePop3Server server(kTwoMessages);  // its greeting offers APOP
    // The lambda's own captures are constant, so the replies sit behind a shared pointer, through
    // which the hook can remove each one it has given.
    auto script = std::make_shared<Lines>(c.script);
    server.setFaultHook([script](const std::string&,
                                 int) -> std::optional<FakePop3Server::Fault> {
      // Once the script is used up the fake server answers by itself, as for the QUIT after an
      // accepted login.
      if (script->empty()) return std::nullopt;
      const std::string reply = script->front() + "\r\n";
      script->erase(script->begin());
      return FakePop3Server::Fault{reply};
    });
    Pop3Settings s = settings();
    s.bearer = c.mechanism;
    Pop3Session session(std::move(s));
    const int count = openOn(&session, server, "jo", c.token.c_str());
    EXPECT_EQ(c.count, count);
    // A failed open has already sent its QUIT; a second one here would be wrong in the comparison
    // of lines.
    if (count >= 0) (void)session.quit();
    session.close();
    server.waitIdle();
    EXPECT_EQ(c.sent, server.allLines());
    // The refusal is the one line about the login; the token never shows.
    std::string log = report_.log().substr(logStart);
    // Both lines are written once per run and the flags are shared by all cases, so a later case
    // may contain neither. Each is removed only where it is found.
    for (const char* other : {"kelpie: connected to pop3 server 127.0.0.1\n",
                              "kelpie: you have 2 mail messages\n"}) {
      const std::size_t at = log.find(other);
      if (at != std::string::npos) log.erase(at, std::strlen(other));
    }
    EXPECT_EQ(c.log, log);
    // Searches the log of all cases so far, not just the present part.
    EXPECT_EQ(std::string::npos, report_.log().find(c.token));
  }
}

TEST_F(Pop3SessionTest, TokenLoginWithoutAnswerNamesTheCommand) {
  FakePop3Server server(kTwoMessages);
  server.setFaultHook(
      [](const std::string& line, int) -> std::optional<FakePop3Server::Fault> {
        // Sends nothing and drops the connection, so the client finds the end of the stream where
        // the answer should be.
        if (line.starts_with("AUTH")) return FakePop3Server::Fault{"", true};
        return std::nullopt;
      });
  Pop3Settings s = settings();
  s.bearer = BearerMechanism::XOAuth2;
  Pop3Session session(std::move(s));
  // Captures descriptor 2, since the report of a NoReply goes to standard error as well as to the
  // log.
  OutputCapture capturedStderr(2);
  EXPECT_EQ(-1, openOn(&session, server, "jo", "tok"));
  EXPECT_EQ("doPOP3: cleanUp: Connection reset by peer\n",
            capturedStderr.text());
  server.waitIdle();
  // Just the AUTH line: after a NoReply no QUIT is sent.
  EXPECT_EQ(1u, server.allLines().size());
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: AUTH: no answer\n"
      "doPOP3: cleanUp: Connection reset by peer\n",
      report_.log());
}

TEST_F(Pop3SessionTest, FirstStatLogsCountAndSizeOnce) {
  FakePop3Server server({"x"}, "+OK no stamp");
  // Replaces the server's own STAT answer to get a size that does not depend on how it counts the
  // message.
  server.setFaultHook(
      [](const std::string& line, int) -> std::optional<FakePop3Server::Fault> {
        if (line == "STAT") return FakePop3Server::Fault{"+OK 1 320\r\n"};
        return std::nullopt;
      });
  Pop3Session session(settings());
  EXPECT_EQ(1, openOn(&session, server, "mrose", "tanstaaf", true));
  int count = -1;
  long size = -1;
  // A STAT outside the login sequence returns the numbers but logs nothing, so the count and size
  // lines below stay single.
  EXPECT_EQ(Pop3Status::Ok, session.stat(&count, &size));
  EXPECT_EQ(1, count);
  EXPECT_EQ(320, size);
  session.close();
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: you have 1 mail message\n"
      "kelpie: total message size: 320 bytes\n",
      report_.log());
}

TEST_F(Pop3SessionTest, EmptyMailboxCountIsPlural) {
  FakePop3Server server({}, "+OK no stamp");
  Pop3Session session(settings());
  // 0 is a successful login to an empty mailbox; only -1 means failure.
  EXPECT_EQ(0, openOn(&session, server, "mrose", "tanstaaf"));
  session.close();
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: you have 0 mail messages\n",
      report_.log());
}

TEST_F(Pop3SessionTest, StatWithoutNumbersFailsTheLogin) {
  FakePop3Server server({"x"}, "+OK no stamp");
  server.setFaultHook(
      [](const std::string& line, int) -> std::optional<FakePop3Server::Fault> {
        if (line == "STAT")
          return FakePop3Server::Fault{"+OK mailbox ready\r\n"};
        return std::nullopt;
      });
  Pop3Session session(settings());
  EXPECT_EQ(-1, openOn(&session, server, "mrose", "tanstaaf"));
  server.waitIdle();
  EXPECT_EQ((Lines{"USER mrose", "PASS tanstaaf", "STAT", "QUIT"}),
            server.allLines());
  // Only a STAT that gave its numbers clears the flag, so the count is still logged by the next
  // login that succeeds.
  EXPECT_TRUE(flags_.isFirstStat);
  EXPECT_NE(std::string::npos,
            report_.log().find("kelpie: bad STAT reply: mailbox ready\n"));
}

TEST_F(Pop3SessionTest, CommandFailuresNameTheCommandAndTheAnswer) {
  FakePop3Server server({"a\n"}, "+OK no stamp");
  Pop3Session session(settings());
  ASSERT_EQ(1, openOn(&session, server, "mrose", "tanstaaf"));
  EXPECT_EQ(Pop3Status::ErrReply, session.retr(2));
  EXPECT_EQ("RETR 2: -ERR There's no message 2.", session.errorText());
  // The number 0 is not held back by the client; it goes out and the server refuses it.
  EXPECT_EQ(Pop3Status::ErrReply, session.dele(0));
  EXPECT_EQ("DELE 0: -ERR There's no message 0.", session.errorText());
  server.setFaultHook(
      [](const std::string& line, int) -> std::optional<FakePop3Server::Fault> {
        // "+Okay" is neither of the two status words, so the answer counts as BadReply; the
        // connection is dropped after it.
        if (line == "QUIT") return FakePop3Server::Fault{"+Okay\r\n", true};
        return std::nullopt;
      });
  // QUIT sets no error: its callers say what a failure means.
  EXPECT_EQ(Pop3Status::BadReply, session.quit());
  EXPECT_EQ("+Okay", session.lastAnswer());
  EXPECT_EQ("DELE 0: -ERR There's no message 0.", session.errorText());
  session.close();
  // On a closed session the command cannot get an answer. The last answer must then become "no
  // answer" rather than keep the "+Okay" of the QUIT before.
  EXPECT_EQ(Pop3Status::NoReply, session.retr(1));
  EXPECT_EQ("RETR 1: no answer", session.errorText());
  // The session itself logs none of it.
  EXPECT_EQ(std::string::npos, report_.log().find("RETR"));
  EXPECT_EQ(std::string::npos, report_.log().find("Okay"));
}

TEST_F(Pop3SessionTest, LongReplyLineIsCutAndItsRestDropped) {
  FakePop3Server server({"a\n"}, "+OK no stamp");
  server.setFaultHook([](const std::string& line,
                         int) -> std::optional<FakePop3Server::Fault> {
    // "-ERR " and 5995 characters make a line of 6000, well over the 5118 that are kept.
    if (line == "RETR 1")
      return FakePop3Server::Fault{"-ERR " + std::string(5995, 'x') + "\r\n"};
    return std::nullopt;
  });
  Pop3Session session(settings());
  ASSERT_EQ(1, openOn(&session, server, "mrose", "tanstaaf"));
  // "RETR 1: " puts 8 characters before the 5118 kept, 5126 in all, so the error text loses
  // another 7. Its fixed beginning "RETR 1: -ERR " has 13 characters, which leaves 5106 times "x".
  EXPECT_EQ(Pop3Status::ErrReply, session.retr(1));
  // 5118 characters of the 6000 are read: "-ERR " and 5113 of the text;
  // the error text is cut to kMaxPop3ErrorChars, its log line further.
  EXPECT_EQ("RETR 1: -ERR " + std::string(kMaxPop3ErrorChars - 13, 'x'),
            session.errorText());
  logPop3Error(session);
  // The next command reads its own reply, not the rest of the long line.
  EXPECT_EQ(Pop3Status::Ok, session.dele(1));
  session.close();
  EXPECT_NE(std::string::npos, report_.log().find("kelpie: RETR 1: -ERR " +
                                                  std::string(5000, 'x')));
  // No more than 5113 of the "x" were ever read, so a run of 5114 in the log would mean that the
  // cut had failed.
  EXPECT_EQ(std::string::npos, report_.log().find(std::string(5114, 'x')));
}

// A server removes deleted messages only when QUIT arrives. When the guard reports that the
// received mail could not be saved, the QUIT must stay away, so that the mail is still on the
// server for the next run.
TEST_F(Pop3SessionTest, QuitAfterDeleRunsCommitGuard) {
  struct Case {
    const char* what;
    bool isGuardOk;
    Lines lines;
    std::size_t leftOnServer;
  };
  const Case cases[] = {
      {"flushed",
       true,
       {"USER mrose", "PASS tanstaaf", "STAT", "DELE 1", "QUIT"},
       1},
      {"flush failed",
       false,
       {"USER mrose", "PASS tanstaaf", "STAT", "DELE 1"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePop3Server server(kTwoMessages, "+OK no stamp");
    int guardCalls = 0;
    Pop3Settings s = settings();
    s.commitGuard = [&guardCalls, &c] {
      ++guardCalls;
      return c.isGuardOk;
    };
    Pop3Session session(std::move(s));
    ASSERT_EQ(2, openOn(&session, server, "mrose", "tanstaaf"));
    EXPECT_EQ(Pop3Status::Ok, session.dele(1));
    // With a failed guard nothing is sent, which the caller sees as NoReply, just like a server
    // that did not answer.
    EXPECT_EQ(c.isGuardOk ? Pop3Status::Ok : Pop3Status::NoReply,
              session.quit());
    session.close();
    server.waitIdle();
    // Exactly one call per QUIT; closing the session afterwards must not run the guard again.
    EXPECT_EQ(1, guardCalls);
    EXPECT_EQ(c.lines, server.allLines());
    EXPECT_EQ(c.leftOnServer, server.messages().size());
  }
}

TEST_F(Pop3SessionTest, QuitWithoutDeleSkipsCommitGuard) {
  FakePop3Server server(kTwoMessages, "+OK no stamp");
  Pop3Settings s = settings();
  // Fails the test as soon as it is called. Without a DELE there is nothing to commit, so the QUIT
  // must go out without asking.
  s.commitGuard = [] {
    ADD_FAILURE() << "nothing to commit";
    return false;
  };
  Pop3Session session(std::move(s));
  ASSERT_EQ(2, openOn(&session, server, "mrose", "tanstaaf"));
  EXPECT_EQ(Pop3Status::Ok, session.quit());
  session.close();
}

TEST_F(Pop3SessionTest, CleanUpByStatus) {
  struct Case {
    Pop3Status status;
    bool isQuitSent;
    bool isErrorShown;
  };
  // Only the two statuses of a server that still talks lead to a QUIT, and only a missing answer
  // leads to an error report.
  const Case cases[] = {
      {Pop3Status::Ok, false, false},
      {Pop3Status::NoReply, false, true},
      {Pop3Status::BadReply, true, false},
      {Pop3Status::ErrReply, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    FakePop3Server server(kTwoMessages, "+OK no stamp");
    Pop3Session session(settings());
    ASSERT_EQ(2, openOn(&session, server, "mrose", "tanstaaf"));
    // Starts after the login, so that the captured text comes from the ending of the session
    // alone.
    OutputCapture capturedStderr(2);
    // The report is worded from errno. Setting it here makes the text predictable and shows that
    // closing the socket does not replace the code before it is reported.
    errno = ECONNRESET;
    endPop3Session(&session, c.status);
    const std::string errors = capturedStderr.text();
    EXPECT_FALSE(session.isConnected());
    server.waitIdle();
    // Where no QUIT was sent, the last line the server received is the STAT of the login.
    EXPECT_EQ(c.isQuitSent, server.allLines().back() == "QUIT");
    EXPECT_EQ(
        c.isErrorShown ? "doPOP3: cleanUp: Connection reset by peer\n" : "",
        errors);
  }
}

// --- Receiving a message ---

class ReceiveTest : public Pop3SessionTest {
 protected:
  // Serves RETR 1 with the raw wire bytes given (CR LF written out).
  // With spillDir, the stream's temporary file goes there.
  void receive(const std::string& wire, int expectedResult, bool drop = false,
               const char* spillDir = nullptr) {
    FakePop3Server server({"x"}, "+OK no stamp");
    // The status line and the message go out as one reply, so the bytes of the message may already
    // be in the receive buffer when the RETR returns; receiveMessage has to carry on from there.
    // The wire text must bring its own closing "." line, or leave it out on purpose.
    server.setFaultHook([wire, drop](
                            const std::string& line,
                            int) -> std::optional<FakePop3Server::Fault> {
      if (line == "RETR 1")
        return FakePop3Server::Fault{"+OK message follows\r\n" + wire, drop};
      return std::nullopt;
    });
    Pop3Session session(settings());
    ASSERT_EQ(1, openOn(&session, server, "mrose", "tanstaaf"));
    ASSERT_EQ(Pop3Status::Ok, session.retr(1));
    // Begins after the login and RETR, so the text holds only what receiveMessage writes to
    // standard output.
    OutputCapture capturedStdout(1);
    // Set only around the reception, because the environment belongs to the whole process. The
    // stream is opened before this call and looks for the directory only when it needs the file.
    if (spillDir != nullptr) setenv("TMPDIR", spillDir, 1);
    EXPECT_EQ(expectedResult, session.receiveMessage(&stream_));
    if (spillDir != nullptr) unsetenv("TMPDIR");
    stdout_ = capturedStdout.text();
    session.close();
  }
  // The bytes of the message just received: 0 .. position.
  std::string message() const {
    // Cut at the stream's position, which is the message's length after a reception; bytes behind
    // it would not belong to this message.
    return std::string(stream_.contents().substr(0, stream_.tell()));
  }

  // Opened by each test itself, with limits of its choice, and kept between two receptions of one
  // test.
  MemoryStream stream_;
  std::string stdout_;
};

TEST_F(ReceiveTest, UnstuffsDotsAndStoresBareLineFeeds) {
  ASSERT_TRUE(stream_.openTemp());
  // Exactly one leading dot goes: ".." becomes ".", ".abc" becomes "abc" and "...two" becomes
  // "..two". The lone "." ends the message, so "after end" must not reach the stream.
  receive(
      "Subject: dots\r\n\r\n..\r\n.abc\r\n...two\r\nplain\r\n.\r\n"
      "after end\r\n",
      0);
  EXPECT_EQ("Subject: dots\n\n.\nabc\n..two\nplain\n", message());
}

TEST_F(ReceiveTest, LogsFromAndToHeaderLinesOnly) {
  ASSERT_TRUE(stream_.openTemp());
  receive(
      "FROM: someone\r\nSubject: s\r\nto: you\r\nTo:nobody\r\nCc: x\r\n"
      "\r\nFrom: in the body\r\nTo: also body\r\n.\r\n",
      0);
  // The header name is matched whatever its case and logged as it was written. The two entries
  // follow each other directly, so the Subject line between them was not logged.
  EXPECT_NE(std::string::npos, report_.log().find("kelpie: FROM: someone\n"
                                                  "kelpie:   to: you\n"));
  EXPECT_EQ(std::string::npos, report_.log().find("body"));
  // "To:nobody" has no blank after the colon and is not taken for an address line.
  EXPECT_EQ(std::string::npos, report_.log().find("nobody"));
  // Status log only: the console shows nothing but the progress.
  EXPECT_EQ(std::string::npos, stdout_.find("someone"));
}

TEST_F(ReceiveTest, ShowsProgressAgainAfterEachAddressLine) {
  ASSERT_TRUE(stream_.openTemp());
  receive("From: a\r\nSubject: s\r\nTo: b\r\n\r\nbody\r\n.\r\n", 0);
  // The whole message came in one receive, so the value never changes; it
  // is shown for the first line and again after each address line.
  char expected[64];
  // The progress text is 8 characters wide, such as "(00042k)", and 8 backspaces bring the cursor
  // back so the next value overwrites it. The counters cover all connections of the process, so
  // the expected value is computed after the transfer and not written as a constant.
  std::snprintf(expected, sizeof expected, "(%05luk)\b\b\b\b\b\b\b\b",
                (LineSocket::totalReceived() + LineSocket::totalSent()) / 1000);
  EXPECT_EQ(std::string(expected) + expected, stdout_);
}

TEST_F(ReceiveTest, StoresEveryLineWholeAndByteForByte) {
  ASSERT_TRUE(stream_.openTemp());
  // 1 << 20 is 1048576 characters, far more than the 4096 bytes of the receive buffer and the 5118
  // of a reply line, so the line arrives in many pieces and must still be stored without a gap.
  const std::string longLine(1 << 20, 'x');
  const std::string dotLine = "." + std::string(5999, 'y');
  // The length 21 is given because the text contains a NUL, at which a plain C string would end.
  // The stored form has 17 bytes: the CR before the line feed and the closing "." line are gone,
  // while the lone CR and the NUL stay.
  receive(longLine + "\r\n" + "." + dotLine + "\r\n" +
              std::string("nul\0 and lone\rCR\r\n.\r\n", 21),
          Pop3Session::kMessageComplete);
  EXPECT_EQ(longLine + "\n" + dotLine + "\n" +
                std::string("nul\0 and lone\rCR\n", 17),
            message());
}

TEST_F(ReceiveTest, LogsALongAddressLineCut) {
  ASSERT_TRUE(stream_.openTemp());
  const std::string from = "From: " + std::string(6000, 'f');
  receive(from + "\r\n\r\nbody\r\n.\r\n", Pop3Session::kMessageComplete);
  // The limit holds for the log only; the stream gets all 6006 characters of the header line.
  EXPECT_EQ(from + "\n\nbody\n", message());
  // The log sees the line's first 5118 characters, and its entry is cut
  // to the formatting limit.
  EXPECT_NE(std::string::npos,
            report_.log().find("kelpie: " + from.substr(0, 5000)));
  EXPECT_EQ(std::string::npos, report_.log().find(from.substr(0, 5119)));
}

TEST_F(ReceiveTest, ALastDotWithoutLineEndIsABrokenMessage) {
  ASSERT_TRUE(stream_.openTemp());
  // A "." without a line end may be the beginning of a dot-stuffed line that was cut off, so it
  // must not pass for the end of the message.
  receive("line one\r\n.", Pop3Session::kMessageBroken, true);
}

TEST_F(ReceiveTest, ALargeMessageContinuesInATemporaryFile) {
  // The 2000 lines come to 138890 bytes with their line feeds, more than twice the 65536 given
  // here, so the stream has to move to its file while the message is arriving.
  ASSERT_TRUE(stream_.openTemp(4096, 64 * 1024));
  std::string wire;
  std::string stored;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(60, 'z');
    wire += line + "\r\n";
    stored += line + "\n";
  }
  receive(wire + ".\r\n", Pop3Session::kMessageComplete);
  EXPECT_TRUE(stream_.isSpilled());
  // Checked before the seek below, which moves the position away from the message's length.
  EXPECT_EQ(static_cast<long>(stored.size()), stream_.tell());
  std::string back(stored.size(), '\0');
  ASSERT_EQ(0, stream_.seek(0, SEEK_SET));
  EXPECT_EQ(static_cast<ssize_t>(back.size()),
            stream_.read(back.data(), back.size()));
  EXPECT_EQ(stored, back);
}

TEST_F(ReceiveTest, AStreamThatCannotGrowLeavesTheMessageUnstored) {
  // 3000 characters do not fit in the 1000 given here, so the stream needs its temporary file, and
  // that cannot be created in a directory that does not exist. The result must differ from a
  // broken connection, because the fault lies on this side.
  ASSERT_TRUE(stream_.openTemp(4096, 1000));
  receive(std::string(3000, 'a') + "\r\n.\r\n", Pop3Session::kMessageUnstored,
          false, "/nonexistent-kelpie-dir");
}

TEST_F(ReceiveTest, ReusedStreamEndsAtShorterMessage) {
  ASSERT_TRUE(stream_.openTemp());
  receive("a long first message\r\n.\r\n", 0);
  // The second message is shorter than the first, so any byte of the first that counted as content
  // would show behind "short".
  receive("short\r\n.\r\n", 0);
  EXPECT_EQ("short\n", message());
  EXPECT_EQ(6, stream_.tell());
}

TEST_F(ReceiveTest, EmptyMessageLeavesPositionZero) {
  ASSERT_TRUE(stream_.openTemp());
  // The closing "." is the very first line; the message is complete, not broken, and has no bytes.
  receive(".\r\n", 0);
  EXPECT_EQ(0, stream_.tell());
}

TEST_F(ReceiveTest, BrokenConnectionMidMessageReturnsOne) {
  ASSERT_TRUE(stream_.openTemp());
  // Every line arrived with its line end, but the closing "." is missing when the connection
  // drops; the result 1 is kMessageBroken.
  receive("Subject: cut\r\n\r\nhalf of it\r\n", 1, true);
  // What came before the break stays in the stream, and the position covers it. The result alone
  // tells the caller that it is not a whole message.
  EXPECT_EQ("Subject: cut\n\nhalf of it\n", message());
}

}  // namespace
