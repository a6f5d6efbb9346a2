/*
 * Drives a client session over loopback connections against scripted servers and checks connect,
 * login, commands, compression, STARTTLS and close. A script holds a greeting and the steps the
 * server plays in order, so a step's place in the list decides which command it answers. The tests
 * connect a session to the script's port, run commands and compare the recorded lines with the
 * exact sequence expected. Steps and expected lines must therefore be changed together. Closing
 * with false keeps QUIT out of the recorded lines.
 */
#include "nntp/nntp_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_nntp_server.h"

namespace {

using Lines = std::vector<std::string>;

// Code 200 permits posting, so this greeting suits reading and posting sessions alike. The trace
// tests spell the text out again in their expected values, so a change here must be made there
// too.
constexpr const char* kGreeting = "200 news.test ready (posting ok)";

// Connects a reading session to script; fails the test if it cannot.
void connectTo(NntpSession* session, FakeNntpServer& script,
               const char* user = "", const char* password = "") {
  // ASSERT_TRUE requires a function that returns void, and on failure it returns from this helper
  // only; the calling test goes on. The text after << is printed only on failure and gives the
  // session's own reason.
  ASSERT_TRUE(
      session->connect("127.0.0.1", user, password, script.port(), false))
      << session->errorText();
}

// A script's steps behind the answer to MODE READER.
Lines afterModeReader(const Lines& steps) {
  // A reading connect sends MODE READER first, so this answer takes that turn and steps[0] goes to
  // the first command the test itself sends.
  Lines all = {"200 reader"};
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

// A port on which nothing listens any more.
int closedPort() {
  // The port number is read before the unique_ptr destroys the server on return, so the caller
  // gets a port that was in use a moment ago and now refuses connections.
  auto script = std::make_unique<FakeNntpServer>("", Lines{});
  return script->port();
}

TEST(NntpSessionConstruction, StartsWithTheDocumentedState) {
  NntpSession session;
  EXPECT_EQ("unknown error condition", session.errorText());
  EXPECT_FALSE(session.isConnected());
  EXPECT_FALSE(session.isPostingForbidden());
  EXPECT_EQ("", session.currentGroup());
  EXPECT_EQ(-1, session.currentArticle());
  session.close(true);  // safe on a session that never connected
  EXPECT_FALSE(session.isConnected());
}

TEST(NntpSessionConnect, JudgesTheGreeting) {
  struct Case {
    const char* greeting;
    const char* modeReaderAnswer;
    bool forPosting;
    bool isConnected;
    bool isPostingForbidden;
    const char* errorText;
    Lines sent;
  };
  // The code and forPosting decide together. A 201 connects a reader but fails a poster, and sets
  // isPostingForbidden in both rows. A 502 is reported as "no permission", a 400 or a greeting
  // without a number as "ill response".
  const Case cases[] = {
      {"200 news.test ready",
       "200 reader",
       false,
       true,
       false,
       "200 news.test ready",
       {"MODE READER"}},
      {"201 server ready - no posting allowed",
       "201 reader",
       false,
       true,
       true,
       "201 server ready - no posting allowed",
       {"MODE READER"}},
      // A server that does not know MODE READER goes on serving.
      {"200 news.test ready",
       "500 command not recognized",
       false,
       true,
       false,
       "200 news.test ready",
       {"MODE READER"}},
      // Posting connections never switch to reader mode.
      {"200 news.test ready",
       nullptr,
       true,
       true,
       false,
       "200 news.test ready",
       {}},
      {"201 server ready - no posting allowed",
       nullptr,
       true,
       false,
       true,
       "connect:  no permission to post, 201 server ready - no posting allowed",
       {}},
      {"502 access denied",
       nullptr,
       false,
       false,
       false,
       "connect:  no permission, 502 access denied",
       {}},
      {"400 service temporarily unavailable",
       nullptr,
       false,
       false,
       false,
       "connect:  ill response, 400 service temporarily unavailable",
       {}},
      {"hello",
       nullptr,
       false,
       false,
       false,
       "connect:  ill response, hello",
       {}},
      // The code is the greeting's leading number, not its first digits.
      {"2001 odd greeting",
       nullptr,
       false,
       false,
       false,
       "connect:  ill response, 2001 odd greeting",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    SCOPED_TRACE(c.forPosting ? "posting" : "reading");
    Lines steps;
    if (c.modeReaderAnswer != nullptr) steps.push_back(c.modeReaderAnswer);
    FakeNntpServer script(c.greeting, steps);
    NntpSession session;
    EXPECT_EQ(c.isConnected, session.connect("127.0.0.1", "", "", script.port(),
                                             c.forPosting));
    EXPECT_EQ(c.isConnected, session.isConnected());
    EXPECT_EQ(c.isPostingForbidden, session.isPostingForbidden());
    EXPECT_EQ(c.errorText, session.errorText());
    session.close(false);
    EXPECT_EQ(c.sent, script.lines());
  }
}

// One session runs through three failures at successive stages: no server name, a refused socket,
// and a connection that brings no greeting. Each attempt must work after the previous one failed,
// and each stage has its own text.
TEST(NntpSessionConnect, ReportsMissingServerAndSocketFailures) {
  NntpSession session;
  EXPECT_FALSE(session.connect("", "", "", 119, false));
  EXPECT_EQ("no news server defined", session.errorText());

  EXPECT_FALSE(session.connect("127.0.0.1", "", "", closedPort(), false));
  EXPECT_EQ("cannot open socket: Connection refused", session.errorText());

  FakeNntpServer silent("", {"<close>"});
  EXPECT_FALSE(session.connect("127.0.0.1", "", "", silent.port(), false));
  EXPECT_EQ("connect:  no reply", session.errorText());
  EXPECT_FALSE(session.isConnected());
}

TEST(NntpSessionConnect, PostingForbiddenIsResetByTheNextConnect) {
  NntpSession session;
  {
    FakeNntpServer script("201 no posting", {"200 ok"});
    connectTo(&session, script);
    EXPECT_TRUE(session.isPostingForbidden());
    session.close(false);
  }
  // The second connect uses the same session on purpose: a flag left over from the 201 would show
  // up here although this greeting is a 200.
  FakeNntpServer script(kGreeting, {"200 ok"});
  connectTo(&session, script);
  EXPECT_FALSE(session.isPostingForbidden());
}

TEST(NntpSessionConnect, CutsTheGreetingAt498Characters) {
  // The code and space take 4 characters, which makes 604 in all, so with the limit of 498 the
  // text keeps the code and 494 of the g's.
  const std::string greeting = "200 " + std::string(600, 'g');
  FakeNntpServer script(greeting, {"200 ok"});
  NntpSession session;
  connectTo(&session, script);
  EXPECT_EQ(greeting.substr(0, kNntpGreetingChars), session.errorText());
  session.close(false);
  EXPECT_EQ(Lines{"MODE READER"}, script.lines());  // the rest was dropped
}

TEST(NntpSessionConnect, ReusesTheBufferAfterClose) {
  NntpSession session;
  FakeNntpServer first(kGreeting, {"200 ok", "205 bye"});
  connectTo(&session, first);
  ASSERT_EQ(3, session.buffer().puts("abc"));
  session.close(true);
  FakeNntpServer second(kGreeting, {"200 ok"});
  connectTo(&session, second);
  EXPECT_TRUE(session.buffer().isOpen());
  EXPECT_EQ(3, session.buffer().puts("xyz"));
}

// A 480 makes command log in and then send the same line again. AUTHINFO USER goes first; a 381
// calls for AUTHINFO PASS, while a 281 ends the login at once. The caller sees only the outcome of
// the resent command, or the login error if the login fails.
TEST(NntpSessionCommand, AuthenticatesOnDemandAndResendsTheCommand) {
  struct Case {
    const char* name;
    Lines steps;  // after MODE READER
    bool isDone;
    const char* errorText;
    const char* reply;
    Lines sent;  // after MODE READER
  };
  // In the loop row GROUP goes out three times and meets 480 a, 480 b and 480 c. A login follows
  // each time, but after the third one GROUP is not sent again and command gives up, with the last
  // "281 ok" left in reply. A 502 to AUTHINFO USER is reported without the "fatal (...)" form that
  // FormsTheErrorTexts expects for a 5xx to the command itself.
  const Case cases[] = {
      {"user and password",
       {"480 authentication required", "381 password please", "281 welcome",
        "211 3 1 3 alt.test"},
       true,
       nullptr,
       "211 3 1 3 alt.test",
       {"GROUP alt.test", "AUTHINFO USER fred", "AUTHINFO PASS secret",
        "GROUP alt.test"}},
      {"user alone suffices",
       {"480 authentication required", "281 welcome", "211 3 1 3 alt.test"},
       true,
       nullptr,
       "211 3 1 3 alt.test",
       {"GROUP alt.test", "AUTHINFO USER fred", "GROUP alt.test"}},
      {"a server that keeps asking",
       {"480 a", "281 ok", "480 b", "381 pw", "281 ok", "480 c", "281 ok"},
       false,
       "nntp server is in a loop requesting AUTHINFO...",
       "281 ok",
       {"GROUP alt.test", "AUTHINFO USER fred", "GROUP alt.test",
        "AUTHINFO USER fred", "AUTHINFO PASS secret", "GROUP alt.test",
        "AUTHINFO USER fred"}},
      {"user refused",
       {"480 authentication required", "482 authentication rejected"},
       false,
       "AUTHINFO USER:  482 authentication rejected",
       "482 authentication rejected",
       {"GROUP alt.test", "AUTHINFO USER fred"}},
      {"user refused with 5xx is no fatal",
       {"480 authentication required", "502 go away"},
       false,
       "AUTHINFO USER:  502 go away",
       "502 go away",
       {"GROUP alt.test", "AUTHINFO USER fred"}},
      {"password refused",
       {"480 authentication required", "381 password please",
        "481 Authentication failed"},
       false,
       "AUTHINFO PASS:  481 Authentication failed",
       "481 Authentication failed",
       {"GROUP alt.test", "AUTHINFO USER fred", "AUTHINFO PASS secret"}},
      {"no answer to USER",
       {"480 authentication required", "<drop>"},
       false,
       "AUTHINFO USER:  no reply",
       "",
       {"GROUP alt.test", "AUTHINFO USER fred"}},
      {"no answer to PASS",
       {"480 authentication required", "381 password please", "<drop>"},
       false,
       "AUTHINFO PASS:  no reply",
       "",
       {"GROUP alt.test", "AUTHINFO USER fred", "AUTHINFO PASS secret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNntpServer script(kGreeting, afterModeReader(c.steps));
    NntpSession session;
    connectTo(&session, script, "fred", "secret");
    // A value from before the call must not survive: the two rows with a dropped connection expect
    // an empty reply.
    std::string reply = "stale";
    EXPECT_EQ(c.isDone,
              session.command("GROUP alt.test", &reply, kNntpReplyChars, 211));
    if (c.errorText != nullptr) {
      EXPECT_EQ(c.errorText, session.errorText());
    }
    EXPECT_EQ(c.reply, reply);
    session.close(false);
    Lines sent = {"MODE READER"};
    sent.insert(sent.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(sent, script.lines());
  }
}

// A server that asks for a login gets none when no user was given (an empty
// name is no login), and the session tells a refused login from the rest.
TEST(NntpSessionCommand, NamesTheLoginFailure) {
  using Failure = NntpSession::LoginFailure;
  struct Case {
    const char* name;
    const char* user;
    Lines steps;  // after MODE READER
    // Refused needs an actual negative answer to AUTHINFO. A lost connection leaves None even in
    // the middle of a login, so None after a failed command does not say that the credentials are
    // wrong.
    Failure failure;
    const char* errorText;
    Lines sent;  // after MODE READER
  };
  // In the first row the 480 arrives but nothing more is sent, and the text quotes the server's
  // demand. In the last row a 412 fails NEXT without any login, so loginFailure stays None
  // although command returns false.
  const Case cases[] = {
      {"no user",
       "",
       {"480 who are you"},
       Failure::NoUser,
       "AUTHINFO USER:  no user name given (480 who are you)",
       {"NEXT"}},
      {"password refused",
       "fred",
       {"480 who are you", "381 password", "481 Authentication failed"},
       Failure::Refused,
       "AUTHINFO PASS:  481 Authentication failed",
       {"NEXT", "AUTHINFO USER fred", "AUTHINFO PASS secret"}},
      {"user refused",
       "fred",
       {"480 who are you", "502 no"},
       Failure::Refused,
       "AUTHINFO USER:  502 no",
       {"NEXT", "AUTHINFO USER fred"}},
      {"no answer is no refusal",
       "fred",
       {"480 who are you", "<drop>"},
       Failure::None,
       "AUTHINFO USER:  no reply",
       {"NEXT", "AUTHINFO USER fred"}},
      {"another refusal",
       "fred",
       {"412 no group"},
       Failure::None,
       "NEXT:  412 no group",
       {"NEXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNntpServer script(kGreeting, afterModeReader(c.steps));
    NntpSession session;
    connectTo(&session, script, c.user, "secret");
    std::string reply;
    EXPECT_FALSE(session.command("NEXT", &reply, kNntpReplyChars, 223));
    EXPECT_EQ(c.failure, session.loginFailure());
    EXPECT_EQ(c.errorText, session.errorText());
    session.close(false);
    Lines sent = {"MODE READER"};
    sent.insert(sent.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(sent, script.lines());
  }
}

// A connection that ends at MODE READER is no connection (a refusal of
// the command is fine).
TEST(NntpSessionConnect, FailsWhenTheConnectionEndsAtModeReader) {
  FakeNntpServer script(kGreeting, {"<drop>"});
  NntpSession session;
  EXPECT_FALSE(session.connect("127.0.0.1", "", "", script.port(), false));
  EXPECT_EQ("MODE READER:  no reply", session.errorText());
  EXPECT_FALSE(session.isConnected());
}

// With STARTTLS switched on, connect asks for CAPABILITIES, sends STARTTLS only if it is listed,
// and otherwise fails rather than going on in plain text. A user and password are given so that
// the sent lines can show that neither goes out.
TEST(NntpSessionConnect, StartTlsFailsWithoutItAndSendsNothingElse) {
  struct Case {
    std::vector<std::string> steps;
    const char* errorText;
    Lines sent;
  };
  // A step with \n is a multi-line answer that ends at the line with a single dot. The lowercase
  // "starttls" still leads to a STARTTLS command, so the case of the listed name does not matter.
  // A dropped connection names the command that was waiting.
  const Case cases[] = {
      // Not listed, or no list at all: never used without TLS.
      {{"101 list\nVERSION 2\nREADER\nAUTHINFO USER\n."},
       "STARTTLS:  not offered by the server",
       {"CAPABILITIES"}},
      {{"500 what?"}, "STARTTLS:  not offered by the server", {"CAPABILITIES"}},
      // A login asked for before TLS gets no AUTHINFO.
      {{"480 login first"},
       "STARTTLS:  not offered by the server",
       {"CAPABILITIES"}},
      {{"101 list\nVERSION 2\nSTARTTLS\n.", "580 cannot"},
       "STARTTLS:  580 cannot",
       {"CAPABILITIES", "STARTTLS"}},
      {{"101 list\nstarttls\n.", "<drop>"},
       "STARTTLS:  no reply",
       {"CAPABILITIES", "STARTTLS"}},
      {{"<drop>"}, "CAPABILITIES:  no reply", {"CAPABILITIES"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorText);
    FakeNntpServer script(kGreeting, c.steps);
    NntpSession session;
    session.setStartTls(true);
    EXPECT_FALSE(
        session.connect("127.0.0.1", "fred", "secret", script.port(), false));
    EXPECT_EQ(c.errorText, session.errorText());
    EXPECT_FALSE(session.isConnected());
    EXPECT_EQ(c.sent, script.lines());
  }
}

// MODE READER goes through the same login and resend as other commands, so the script needs four
// answers: 480, 381, 281 and then 200 for the second MODE READER. The login leaves the greeting in
// errorText.
TEST(NntpSessionCommand, AuthenticatesDuringConnectWhenModeReaderMeets480) {
  FakeNntpServer script(kGreeting,
                        {"480 login first", "381 pw", "281 ok", "200 reader"});
  NntpSession session;
  connectTo(&session, script, "fred", "secret");
  EXPECT_EQ("200 news.test ready (posting ok)", session.errorText());
  session.close(false);
  EXPECT_EQ((Lines{"MODE READER", "AUTHINFO USER fred", "AUTHINFO PASS secret",
                   "MODE READER"}),
            script.lines());
}

TEST(NntpSessionCommand, FormsTheErrorTexts) {
  struct Case {
    const char* answer;
    int expectedCode;
    bool isDone;
    const char* errorText;
    const char* reply;
  };
  // A 5xx fails before the expected code can count, so 502 fails even with 502 expected. The 4800
  // row has no user; taken for a 480 it would give "no user name given" instead of the quoted
  // reply. Failed commands still hand the server's line back in reply.
  const Case cases[] = {
      {"211 1 1 1 alt.test", 211, true, nullptr, "211 1 1 1 alt.test"},
      {"411 no such group", 211, false, "GROUP alt.test:  411 no such group",
       "411 no such group"},
      // Any 5xx is fatal, whatever code was expected, even the one expected.
      {"500 command not recognized", 211, false,
       "GROUP alt.test:  fatal (500 command not recognized)",
       "500 command not recognized"},
      {"502 permission denied", 502, false,
       "GROUP alt.test:  fatal (502 permission denied)",
       "502 permission denied"},
      {"<drop>", 211, false, "GROUP alt.test:  no reply", ""},
      // The code is the reply's leading number: 2110 is no 211.
      {"2110 odd", 211, false, "GROUP alt.test:  2110 odd", "2110 odd"},
      {"4800 odd", 211, false, "GROUP alt.test:  4800 odd", "4800 odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeNntpServer script(kGreeting, {"200 reader", c.answer});
    NntpSession session;
    connectTo(&session, script);
    std::string reply;
    EXPECT_EQ(c.isDone, session.command("GROUP alt.test", &reply,
                                        kNntpReplyChars, c.expectedCode));
    if (c.errorText != nullptr) {
      EXPECT_EQ(c.errorText, session.errorText());
    }
    EXPECT_EQ(c.reply, reply);
  }
}

TEST(NntpSessionCommand, CannotTransmitOnAClosedConnection) {
  FakeNntpServer script(kGreeting, {"200 reader"});
  NntpSession session;
  connectTo(&session, script);
  session.close(false);
  // The counter belongs to the class, not to this session, so earlier traffic may be in it. The
  // test therefore compares two readings instead of expecting a fixed number.
  const unsigned long sentBefore = LineSocket::totalSent();
  std::string reply = "stale";
  EXPECT_FALSE(session.command("GROUP alt.test", &reply, kNntpReplyChars, 211));
  EXPECT_EQ("GROUP alt.test:  cannot transmit", session.errorText());
  EXPECT_EQ("", reply);
  session.close(true);  // no QUIT goes out, and none is counted
  EXPECT_EQ(sentBefore, LineSocket::totalSent());
}

TEST(NntpSessionCommand, CutsTheReplyAndTheErrorText) {
  const std::string longAnswer = "411 " + std::string(2996, 'x');  // 3000
  const std::string longerAnswer = "411 " + std::string(6000, 'y');
  FakeNntpServer script(
      kGreeting, {"200 reader", longAnswer, longerAnswer, "223 1 <a@b>"});
  NntpSession session;
  connectTo(&session, script);
  std::string reply;
  EXPECT_FALSE(session.command("GROUP alt.test", &reply, kNntpReplyChars, 211));
  EXPECT_EQ(longAnswer, reply);
  // The prefix "GROUP alt.test:  " is 17 characters, so the full text would be 3017. The prefix
  // counts toward the limit, and the server's line loses its end. reply keeps all 3000, so the two
  // limits are separate.
  EXPECT_EQ(kNntpErrorChars, session.errorText().size());
  EXPECT_EQ(("GROUP alt.test:  " + longAnswer).substr(0, kNntpErrorChars),
            session.errorText());

  // A status line above the limit loses its rest, and the next read starts
  // on the next line.
  EXPECT_FALSE(session.command("GROUP alt.test", &reply, kNntpReplyChars, 211));
  EXPECT_EQ(longerAnswer.substr(0, kNntpReplyChars), reply);
  // If the rest of the long line stayed in the stream, this read would get a run of y's instead of
  // the 223.
  EXPECT_TRUE(session.command("NEXT", &reply, kNntpReplyChars, 223));
  EXPECT_EQ("223 1 <a@b>", reply);
}

// A line break inside a command would make the server read two commands, here GROUP a and QUIT.
// Both \r\n and a bare \n are refused before anything is sent, and the session stays usable: the
// next valid GROUP a gets the 211 that is still waiting in the script.
TEST(NntpSessionCommand, RefusesCommandsWithLineBreaks) {
  FakeNntpServer script(kGreeting, {"200 reader", "211 1 1 1 a"});
  NntpSession session;
  connectTo(&session, script);
  std::string reply;
  EXPECT_FALSE(
      session.command("GROUP a\r\nQUIT", &reply, kNntpReplyChars, 211));
  EXPECT_EQ("GROUP a:  command holds a line break; not sent",
            session.errorText());
  EXPECT_EQ("", reply);
  EXPECT_FALSE(session.command("GROUP a\nQUIT", &reply, kNntpReplyChars, 211));
  EXPECT_TRUE(session.command("GROUP a", &reply, kNntpReplyChars, 211));
  session.close(false);
  EXPECT_EQ((Lines{"MODE READER", "GROUP a"}), script.lines());
}

// Such credentials do not stop connect; they matter only when a 480 calls for a login. NEXT has
// gone out by then, but no AUTHINFO line follows it.
TEST(NntpSessionCommand, RefusesCredentialsWithLineBreaks) {
  FakeNntpServer script(kGreeting, {"200 reader", "480 login"});
  NntpSession session;
  connectTo(&session, script, "fred\r\nQUIT", "pw");
  std::string reply;
  EXPECT_FALSE(session.command("NEXT", &reply, kNntpReplyChars, 223));
  EXPECT_EQ("AUTHINFO USER:  user name or password holds a line break",
            session.errorText());
  session.close(false);
  EXPECT_EQ((Lines{"MODE READER", "NEXT"}), script.lines());
}

TEST(NntpSessionClose, SendsQuitOnlyWhenAsked) {
  {
    FakeNntpServer script(kGreeting, {"200 reader", "205 bye"});
    NntpSession session;
    connectTo(&session, script);
    session.close(true);
    EXPECT_FALSE(session.isConnected());
    EXPECT_EQ(0u, session.buffer().capacity());
    EXPECT_EQ((Lines{"MODE READER", "QUIT"}), script.lines());
  }
  {
    FakeNntpServer script(kGreeting, {"200 reader"});
    NntpSession session;
    connectTo(&session, script);
    session.close(false);
    EXPECT_EQ(Lines{"MODE READER"}, script.lines());
  }
  {
    // Destruction closes without QUIT.
    FakeNntpServer script(kGreeting, {"200 reader"});
    {
      NntpSession session;
      connectTo(&session, script);
    }
    EXPECT_EQ(Lines{"MODE READER"}, script.lines());
  }
}

// The script drops the connection after NEXT, so the session has already lost it when close(true)
// runs. No QUIT may be recorded, and the session must still end up closed.
TEST(NntpSessionClose, QuitOnABrokenConnectionFailsSilently) {
  FakeNntpServer script(kGreeting, {"200 reader", "<drop>"});
  NntpSession session;
  connectTo(&session, script);
  std::string reply;
  EXPECT_FALSE(session.command("NEXT", &reply, kNntpReplyChars, 223));
  session.close(true);
  EXPECT_FALSE(session.isConnected());
  EXPECT_EQ((Lines{"MODE READER", "NEXT"}), script.lines());
}

TEST(NntpSessionTrace, ShowsCommandsAndStatusLinesButNeverThePassword) {
  FakeNntpServer script(kGreeting, {"200 reader", "480 login", "381 pw",
                                    "281 ok", "223 7 <a@b>", "205 bye"});
  NntpSession session;
  Lines trace;
  // The sink is set before connect so that the greeting and MODE READER are caught too. The
  // string_view does not own its characters, so the line is copied into trace.
  session.setTraceSink([&trace](bool isSent, std::string_view line) {
    trace.push_back((isSent ? "> " : "< ") + std::string(line));
  });
  connectTo(&session, script, "fred", "secret");
  long number = 0;
  EXPECT_EQ(NextResult::Stepped, session.next(&number));
  session.close(true);
  EXPECT_EQ(
      (Lines{"< 200 news.test ready (posting ok)", "> MODE READER",
             "< 200 reader", "> NEXT", "< 480 login", "> AUTHINFO USER fred",
             "< 381 pw", "> AUTHINFO PASS *", "< 281 ok", "> NEXT",
             "< 223 7 <a@b>", "> QUIT", "< 205 bye"}),
      trace);
  // Index 3 is the password line, after MODE READER, NEXT and AUTHINFO USER: the server gets the
  // real password, and only the trace hides it.
  EXPECT_EQ("AUTHINFO PASS secret", script.lines()[3]);
}

// QUIT sent ahead of its answer: the close reads that answer and sends
// nothing more, so each connection says QUIT once.
TEST(NntpSessionQuit, ASentQuitIsAnsweredAtTheClose) {
  FakeNntpServer script(kGreeting, {"200 reader", "205 bye"});
  NntpSession session;
  Lines trace;
  session.setTraceSink([&trace](bool isSent, std::string_view line) {
    trace.push_back((isSent ? "> " : "< ") + std::string(line));
  });
  connectTo(&session, script);
  // The one 205 in the script has to serve both calls: a second QUIT from close would show up in
  // the lists below.
  session.sendQuit();
  session.close(true);
  EXPECT_FALSE(session.isConnected());
  EXPECT_EQ((Lines{"< 200 news.test ready (posting ok)", "> MODE READER",
                   "< 200 reader", "> QUIT", "< 205 bye"}),
            trace);
  EXPECT_EQ((Lines{"MODE READER", "QUIT"}), script.lines());
  // Never connected: nothing to send, nothing to wait for.
  NntpSession idle;
  idle.sendQuit();
  idle.close(true);
  EXPECT_FALSE(idle.isConnected());
}

}  // namespace

TEST(NntpSessionCompression, StaysPlainUnlessTheServerSwitches) {
  // CAPABILITIES comes first; MODE READER only where READER is not listed,
  // and a server that switches modes is asked again after the switch.
  const std::string reader = "101 Capability list:\nVERSION 2\nREADER\n";
  struct Case {
    const char* name;
    // Unlike the login tables, which start after MODE READER, this one includes the answers read
    // during connect, because CAPABILITIES comes first and may make MODE READER unnecessary.
    Lines steps;  // after the greeting
    bool isConnected;
    // In the login row the 480 to CAPABILITIES counts as no list. Credentials go out only when
    // MODE READER meets a 480 as well, and no second CAPABILITIES follows.
    Lines sent;
  };
  // The shared list has no closing dot, so rows can add COMPRESS DEFLATE before it. In the
  // mode-switching row the first list has MODE-READER, so the list is fetched again and only the
  // second one names COMPRESS. With neither word MODE READER is still sent, but the first list
  // stays in force. A 403 leaves a working plain connection, while a missing answer or an
  // unfinished list makes connect fail.
  const Case cases[] = {
      {"no CAPABILITIES command",
       {"500 What?", "200 reader", "111 20270102080000"},
       true,
       {"CAPABILITIES", "MODE READER", "DATE"}},
      {"COMPRESS not listed",
       {reader + ".", "111 20270102080000"},
       true,
       {"CAPABILITIES", "DATE"}},
      {"COMPRESS refused",
       {reader + "COMPRESS DEFLATE\n.", "403 Unable to activate compression",
        "111 20270102080000"},
       true,
       {"CAPABILITIES", "COMPRESS DEFLATE", "DATE"}},
      {"a mode-switching server lists COMPRESS only as a reader",
       {"101 Capability list:\nVERSION 2\nIHAVE\nMODE-READER\n.", "200 reader",
        reader + "COMPRESS DEFLATE\n.", "403 not now", "111 20270102080000"},
       true,
       {"CAPABILITIES", "MODE READER", "CAPABILITIES", "COMPRESS DEFLATE",
        "DATE"}},
      {"neither READER nor MODE-READER",
       {"101 Capability list:\nVERSION 2\nCOMPRESS DEFLATE\n.", "200 reader",
        "403 not now", "111 20270102080000"},
       true,
       {"CAPABILITIES", "MODE READER", "COMPRESS DEFLATE", "DATE"}},
      {"a login asked for at CAPABILITIES comes after MODE READER",
       {"480 login first", "480 login first", "381 pw", "281 ok", "200 reader",
        "111 20270102080000"},
       true,
       {"CAPABILITIES", "MODE READER", "AUTHINFO USER fred",
        "AUTHINFO PASS secret", "MODE READER", "DATE"}},
      {"the list breaks off",
       {"101 Capability list:\nVERSION 2", "<close>"},
       false,
       {"CAPABILITIES"}},
      {"the connection ends at MODE READER",
       {"101 Capability list:\nMODE-READER\n.", "<drop>"},
       false,
       {"CAPABILITIES", "MODE READER"}},
      {"no answer to COMPRESS",
       {reader + "COMPRESS DEFLATE\n.", "<drop>"},
       false,
       {"CAPABILITIES", "COMPRESS DEFLATE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNntpServer script(kGreeting, c.steps);
    NntpSession session;
    session.setCompression(NntpSession::Compression::Plain);
    ASSERT_EQ(c.isConnected, session.connect("127.0.0.1", "fred", "secret",
                                             script.port(), false))
        << session.errorText();
    if (c.isConnected) {
      EXPECT_EQ(kGreeting, session.errorText());
      EXPECT_FALSE(session.socket().isCompressed());
      std::string reply;
      // DATE shows that session and server are still in step: an unread line left from the
      // negotiation would be taken for its answer instead of the 111.
      EXPECT_TRUE(session.command("DATE", &reply, 100, 111));
    }
    session.close(false);
    EXPECT_EQ(c.sent, script.lines());
  }
}

// The posting connection has Plain compression set, yet nothing is sent there; the reading
// connection with Off sends MODE READER alone. CAPABILITIES must not appear in either.
TEST(NntpSessionCompression, PostingConnectionsAndOffAskNothing) {
  for (const bool forPosting : {true, false}) {
    SCOPED_TRACE(forPosting ? "posting, Plain" : "reading, Off");
    FakeNntpServer script(kGreeting, forPosting ? Lines{} : Lines{"200 r"});
    NntpSession session;
    session.setCompression(forPosting ? NntpSession::Compression::Plain
                                      : NntpSession::Compression::Off);
    ASSERT_TRUE(
        session.connect("127.0.0.1", "", "", script.port(), forPosting));
    session.close(false);
    EXPECT_EQ(forPosting ? Lines{} : Lines{"MODE READER"}, script.lines());
  }
}
