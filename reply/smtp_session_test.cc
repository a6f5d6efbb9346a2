#include "reply/smtp_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_stream.h"
#include "base/header_line.h"
#include "base/message_body.h"
#include "reply/smtp_log.h"
#include "tests/support/failing_read_stream.h"
#include "tests/support/memory_source.h"
#include "tests/support/test_report.h"
#include "tests/support/test_servers.h"

namespace {

using Lines = std::vector<std::string>;

// Lines from index from on, of the session's first connection.
Lines linesFrom(const ScriptServer& server, std::size_t from) {
  // The server must have accepted a connection, or at(0) throws, and from must not exceed the
  // number of lines, or the iterator below is out of range. Index 0 holds HELO or EHLO, so callers
  // pass 1 for what follows it and 2 to skip MAIL FROM as well.
  const Lines all = server.sessions().at(0);
  return Lines(all.begin() + static_cast<long>(from), all.end());
}

// Sends one mail over a fresh session and returns the result; the lines
// the gateway saw after HELO are in server.
SmtpResult sendOne(ScriptServer& server, const std::string& mail,
                   const std::optional<std::string>& suffix = std::nullopt,
                   long prefix = 0) {
  SmtpSession session;
  EXPECT_EQ(SmtpConnect::Connected,
            session.connect("127.0.0.1", server.port()));
  // The mail lies between prefix filler bytes and the word TRAILING, so a session that starts at
  // the wrong offset or reads past the given size puts foreign text into the recorded lines.
  Source source(
      std::string(static_cast<std::size_t>(prefix), 'x') + mail + "TRAILING",
      prefix);
  const SmtpResult result =
      session.sendMail(&source.stream, static_cast<long>(mail.size()), suffix);
  // After Sent or Renew the stream must stand right behind the mail, since a batch goes on reading
  // there. With a prefix of 7 and a mail of 100 bytes that is offset 107, just before TRAILING.
  // For NotSent this helper checks no position; the test with two mails on one stream does so
  // itself.
  if (result != SmtpResult::NotSent) {
    EXPECT_EQ(prefix + static_cast<long>(mail.size()), source.stream.tell());
  }
  logSmtpNotes(&session);  // the session itself writes no log line
  session.close();
  server.waitIdle();
  return result;
}

// --- Addresses ---

TEST(SmtpAddress, ExtractsTheMailAddress) {
  struct Case {
    const char* text;
    std::optional<std::string> address;
  };
  // Text in angle brackets wins over all around it. Without brackets, comments and blanks outside
  // quotes drop out and the rest is joined, so a(c)b gives ab. A quoted string stays, quotes
  // included, but is no address by itself. An empty pair of brackets gives an empty address, which
  // differs from nullopt, the sign that none was found.
  const Case cases[] = {
      {"Joe Bloggs <jb>", "jb"},
      {"jb (Joe Bloggs)", "jb"},
      {"\"Joe Bloggs\" jb", "\"Joe Bloggs\"jb"},
      {"\"Joe Bloggs\"", std::nullopt},
      {"(only (nested) comment)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"<>", ""},
      {"a <b@c", "b@c"},  // no ">": to the end
      {" x@y.z ", "x@y.z"},
      {"a(c)b", "ab"},
      {"\"e, f\" g", "\"e, f\"g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.address, extractAddress(c.text));
  }
}

TEST(SmtpAddress, FindsTheEndOfEachAddress) {
  struct Case {
    const char* text;
    std::size_t end;
  };
  // The result is the index of the first comma or semicolon outside quotes, comments and angle
  // brackets, or the length of the text if there is none. In the second case the comma at index 2
  // is quoted, so the one at 8 counts. An unclosed quote hides its comma up to the end, here 13.
  const Case cases[] = {
      {"a, b", 1},       {"\"x, y\" z, b", 8},   {"(c, d) e, f", 8},
      {"<a,b> c, d", 7}, {"\"open, to end", 13}, {"", 0},
      {"plain", 5},      {"a@x; b", 3},          {"\"x; y\" z", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.end, nextAddressEnd(c.text));
  }
}

TEST(SmtpAddress, TakesAGroupsMembersWithoutItsName) {
  struct Case {
    const char* text;
    const char* member;
  };
  // What goes is the text up to and including the first colon that is outside quotes, comments and
  // angle brackets. The blank after the colon stays, as extractAddress drops it later. A group
  // without members leaves an empty text, and a text without such a colon comes back unchanged.
  const Case cases[] = {
      {"Friends: a@x.example", " a@x.example"},
      {"undisclosed-recipients:", ""},
      {" Team: Al <al@x>", " Al <al@x>"},
      {"\"Re: x\" <a@x>", "\"Re: x\" <a@x>"},  // quoted colon
      {"<@relay:a@x>", "<@relay:a@x>"},        // source route
      {"a (at: home) b", "a (at: home) b"},
      {"plain@x", "plain@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.member, withoutGroupName(c.text));
  }
}

TEST(SmtpAddress, ListsRecipientHeadersWithTheirContinuations) {
  struct Case {
    const char* mail;
    Lines lists;
  };
  // A field is named as RFC 5322 has it: with or without a blank after the
  // colon, blanks before it, any letter case.
  const Case cases[] = {
      {"From: f\nTo: a,\n\tb\nCc: x\nBcc: c\nSubject: s\n cont\n\nTo: body\n",
       {" a,", "\tb", " x", " c"}},
      {"To:a\nCc:x,\n y\nBcc:z\n\n", {"a", "x,", " y", "z"}},
      {"BCC :x@y\nbcc:\tw\nTO\t: t\n\n", {"x@y", "\tw", " t"}},
      {"Bccx: no\nToast: no\nX-To: no\nTo-Do: no\n To: cont\n\n", {}},
      {"To: a\nResent-To: r1,\n r2\nResent-To: r3\nCc: c\n\n", {" r1,", " r2"}},
      {"To: a\nResent-To:r1\n\n", {"r1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail);
    const std::string mail = c.mail;
    Source source(mail);
    // A header line and its continuation lines come back as separate entries, in header order and
    // with their leading blanks. Continuations follow the field they belong to: the one under
    // Subject is dropped, and so is the indented To under To-Do. The first Resent-To with its
    // continuations replaces all To, Cc and Bcc entries, and a second Resent-To is ignored.
    // Nothing after the empty line counts.
    EXPECT_EQ(c.lists, recipientLists(&source.stream, 0,
                                      static_cast<long>(mail.size())));
  }
  // A last header line without its line feed ends with the message: the
  // next message (batch or binary form) is not read as part of it.
  for (const std::string& next :
       {std::string("#! rmail 49\n"), std::string("\0\0\0\x31", 4)}) {
    // The size passed below ends at the missing line feed. Without that bound the recipient would
    // run on into the batch line or the length bytes of the next message. The binary form is built
    // with an explicit length of 4, because it starts with NUL bytes that would otherwise end the
    // string at once.
    const std::string cut = "From: f\nTo: bob@b.example";
    Source third(cut + next + "From:carol@c.example\n\n");
    EXPECT_EQ((Lines{" bob@b.example"}),
              recipientLists(&third.stream, 0, static_cast<long>(cut.size())));
  }
}

TEST(SmtpAddress, SendsToEveryBccFieldTheTextLeavesOut) {
  // The body sender leaves out the fields isHeaderField names Bcc; the
  // recipient scan must send to each of them, or its recipient is lost.
  struct Case {
    const char* line;
    bool isRecipient;
  };
  const Case cases[] = {
      {"Bcc: a@x", true},  {"Bcc:a@x", true},    {"BCC :a@x", true},
      {"bcc\t:a@x", true}, {"Bccx: a@x", false}, {"X-Bcc: a@x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both functions get the same line and must agree. If isHeaderField alone said yes, the field
    // would vanish from the text and its recipient would get no mail; if recipientLists alone did,
    // the hidden address would be sent to everyone.
    EXPECT_EQ(c.isRecipient, isHeaderField(c.line, "Bcc"));
    const std::string text = std::string(c.line) + "\nSubject: s\n\nbody\n";
    Source message(text);
    const Lines lists =
        recipientLists(&message.stream, 0, static_cast<long>(text.size()));
    EXPECT_EQ(c.isRecipient ? 1u : 0u, lists.size());
  }
}

// --- The dialogue ---

TEST(SmtpSession, GreetsWithHeloAndSkipsMultiLineReplies) {
  TestReport log;
  // The greeting and the HELO reply both span two lines. The session has to read up to the line
  // with a blank after the code, or the leftover line would be taken as the answer to the next
  // command and all later replies would be off by one.
  ScriptServer server(smtpHandler(
      [](const std::string& line) -> std::string {
        if (line.starts_with("HELO ")) return "250-first\r\n250 last\r\n";
        return defaultSmtpAnswer(line);
      },
      "220-one\r\n220 two\r\n"));
  SmtpSession session;
  ASSERT_EQ(SmtpConnect::Connected,
            session.connect("127.0.0.1", server.port()));
  // The expected name is asked from the session's own socket, so the check holds on whatever
  // machine the test runs.
  const std::string name = session.socket().localHostName();
  logSmtpNotes(&session);
  session.close();
  server.waitIdle();
  const Lines lines = server.sessions().at(0);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("HELO " + name, lines[0]);
  EXPECT_EQ("QUIT", lines[1]);
  EXPECT_EQ("", log.log());
}

TEST(SmtpSession, RefusedGreetingOrHeloDisconnects) {
  for (const bool refuseHelo : {false, true}) {
    SCOPED_TRACE(refuseHelo);
    TestReport log;
    ScriptServer server(smtpHandler(
        [](const std::string& line) -> std::string {
          if (line.starts_with("HELO ")) return "501 who?\r\n";
          return defaultSmtpAnswer(line);
        },
        refuseHelo ? "220 ok\r\n" : "554 go away\r\n"));
    // The session is not closed here, since a refused connect has already said QUIT and
    // disconnected. That holds for a bad greeting as well as for a bad HELO reply, which is why
    // both rounds expect QUIT as the last line.
    SmtpSession session;
    EXPECT_EQ(SmtpConnect::Refused,
              session.connect("127.0.0.1", server.port()));
    EXPECT_EQ("", log.log());  // said by the caller, not the session
    logSmtpNotes(&session);
    server.waitIdle();
    const std::string got =
        refuseHelo ? "kelpie: Expecting SMTP 250 reply, got 501 who?\n"
                   : "kelpie: Expecting SMTP 220 reply, got 554 go away\n";
    EXPECT_EQ(got + "kelpie: Disconnecting from 127.0.0.1\n", log.log());
    EXPECT_EQ("QUIT", server.sessions().at(0).back());
    EXPECT_TRUE(log.writer().isReportWanted());
  }
}

// A gateway that greets and answers each line with answer(line), without
// reading message text (AUTH LOGIN's 334 asks for a line, not a text).
ScriptServer::Handler authGateway(LineAnswer answer) {
  // The callback is moved into the handler, which then owns it, as the server calls it long after
  // this function has returned. Whatever the callback itself captures by reference must outlive
  // the server, so tests declare those variables before the ScriptServer.
  return [answer = std::move(answer)](ScriptConnection& c) {
    if (!c.send("220 test ready\r\n")) return;
    std::string line;
    while (c.readLine(&line)) {
      const std::string reply = answer(line);
      // An empty answer means hanging up: returning from the handler ends the conversation without
      // a reply.
      if (reply.empty() || !c.send(reply)) return;
    }
  };
}

// Connects a session to server with login (Connected or, if not
// isConnected, Refused), writes its notes into the report and closes it;
// the lines the gateway got after EHLO.
Lines loginDialogue(ScriptServer& server, const SmtpLogin& login,
                    bool isConnected) {
  SmtpSession session;
  EXPECT_EQ(isConnected ? SmtpConnect::Connected : SmtpConnect::Refused,
            session.connect("127.0.0.1", server.port(), login));
  logSmtpNotes(&session);
  // Closing also after a refused login is deliberate: the expected lists hold a single QUIT, which
  // shows that close sends no second one once connect has disconnected.
  session.close();
  server.waitIdle();
  const Lines lines = server.sessions().at(0);
  EXPECT_FALSE(lines.empty());
  // EXPECT does not stop on failure, and ASSERT cannot be used in a function that returns a value,
  // so an empty list needs this return before lines[0] is touched.
  if (lines.empty()) return {};
  EXPECT_TRUE(lines[0].starts_with("EHLO ")) << lines[0];
  return Lines(lines.begin() + 1, lines.end());
}

TEST(SmtpSession, LogsInWithPlainOrLoginAfterEhlo) {
  struct Case {
    const char* name;
    const char* keywords;   // the EHLO reply after its first line
    const char* authReply;  // to AUTH PLAIN, or to the password
    bool isConnected;
    Lines sent;  // after EHLO
    const char* logged;
  };
  // PLAIN is taken even where LOGIN is listed first. Names match in any letter case and as whole
  // words, so PLAINX is not PLAIN, and the form with an equals sign counts too. The last keyword
  // line must begin with 250 and a blank, since the gateway's first line announces more. Without a
  // usable mechanism the session sends no AUTH at all, just QUIT.
  const Case cases[] = {
      {"PLAIN preferred",
       "250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n",
       "235 ok\r\n",
       true,
       {"AUTH PLAIN AGpvAHB3", "QUIT"},
       ""},
      {"LOGIN only",
       "250 AUTH LOGIN\r\n",
       "235 ok\r\n",
       true,
       {"AUTH LOGIN", "am8=", "cHc=", "QUIT"},
       ""},
      {"old AUTH= form",
       "250 auth=login\r\n",
       "235 ok\r\n",
       true,
       {"AUTH LOGIN", "am8=", "cHc=", "QUIT"},
       ""},
      {"PLAIN refused",
       "250 AUTH PLAIN\r\n",
       "535 5.7.8 bad credentials\r\n",
       false,
       {"AUTH PLAIN AGpvAHB3", "QUIT"},
       "kelpie: smtp gateway 127.0.0.1 refused the login of jo: 535 5.7.8 "
       "bad credentials\n"},
      {"LOGIN password refused",
       "250 AUTH LOGIN\r\n",
       "535 no\r\n",
       false,
       {"AUTH LOGIN", "am8=", "cHc=", "QUIT"},
       "kelpie: smtp gateway 127.0.0.1 refused the login of jo: 535 no\n"},
      {"no usable mechanism",
       "250-AUTH CRAM-MD5 PLAINX\r\n250 SIZE\r\n",
       "",
       false,
       {"QUIT"},
       "kelpie: smtp gateway 127.0.0.1 offers neither AUTH PLAIN nor AUTH "
       "LOGIN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestReport log;
    const std::string keywords = c.keywords;
    const std::string authReply = c.authReply;
    // The lambda names no return type, so each return must yield a std::string; that is why the
    // literals are wrapped. PLAIN ends after one answer, while LOGIN needs three: 334 to the
    // command, 334 to the user name, then authReply to the password.
    ScriptServer server(authGateway([&](const std::string& line) {
      if (line.starts_with("EHLO ")) return "250-hello\r\n" + keywords;
      if (line == "AUTH LOGIN") return std::string("334 VXNlcm5hbWU6\r\n");
      if (line == "am8=") return std::string("334 UGFzc3dvcmQ6\r\n");
      if (line.starts_with("AUTH PLAIN ") || line == "cHc=") return authReply;
      return std::string("221 bye\r\n");
    }));
    SmtpLogin login;
    login.user = "jo";
    login.password = "pw";
    EXPECT_EQ(c.sent, loginDialogue(server, login, c.isConnected));
    EXPECT_EQ(c.logged, log.log());
  }
}

TEST(SmtpSession, LogsInWithABearerToken) {
  // The base64 texts are the messages byte for byte: user jo, the token
  // after "Bearer ", ^A separators.
  const std::string kShort = "ya29.short";
  // With 405 characters the token makes an OAUTHBEARER message of 427 bytes, which is 572 in
  // base64. The command with its response would be far longer than the 512 characters SMTP grants
  // a command line, so the response has to go on a line of its own.
  const std::string kLong = "ya29." + std::string(400, 't');
  // The XOAUTH2 message around the token adds 22 bytes: 350 + 22 = 372, which is 496 in base64.
  // With the 13 characters of the command and its blank, and CR LF, that makes 511, so the
  // response just fits on the command line.
  const std::string kEdge(350, 'e');  // "AUTH XOAUTH2 <response>" CR LF: 511
  struct Case {
    const char* name;
    BearerMechanism mechanism;
    std::string token;
    Lines script;  // the gateway's replies after EHLO, in turn
    bool isConnected;
    Lines sent;  // after EHLO
    const char* logged;
    const char* offered = "PLAIN LOGIN XOAUTH2 OAUTHBEARER";  // by EHLO
  };
  // A 334 reply has two meanings. After a bare AUTH command it asks for the response held back for
  // its length. After a response already sent it carries an error, which the client must answer
  // before the gateway gives its final code: with an empty line for XOAUTH2 and with AQ== for
  // OAUTHBEARER. A further 334 is answered with an asterisk, which cancels the exchange, so a
  // gateway cannot keep the session in a loop. The note quotes the final reply, not the challenge.
  const Case cases[] = {
      {"xoauth2",
       BearerMechanism::XOAuth2,
       kShort,
       {"235 2.7.0 Accepted"},
       true,
       {"AUTH XOAUTH2 dXNlcj1qbwFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "QUIT"},
       ""},
      {"oauthbearer",
       BearerMechanism::OAuthBearer,
       kShort,
       {"235 2.7.0 Accepted"},
       true,
       {"AUTH OAUTHBEARER bixhPWpvLAFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=",
        "QUIT"},
       ""},
      {"511 characters still on the command",
       BearerMechanism::XOAuth2,
       kEdge,
       {"235 2.7.0 Accepted"},
       true,
       {"AUTH XOAUTH2 "
        "dXNlcj1qbwFhdXRoPUJlYXJlciBlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZW"
        "VlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVl"
        "ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZW"
        "VlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVl"
        "ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZW"
        "VlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVl"
        "ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZW"
        "VlZQEB",
        "QUIT"},
       ""},
      {"a long response waits for 334",
       BearerMechanism::OAuthBearer,
       kLong,
       {"334 ", "235 2.7.0 Accepted"},
       true,
       {"AUTH OAUTHBEARER",
        "bixhPWpvLAFhdXRoPUJlYXJlciB5YTI5LnR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dH"
        "R0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0"
        "dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dH"
        "R0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0"
        "dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dH"
        "R0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0"
        "dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dH"
        "R0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0"
        "dHR0dHQBAQ==",
        "QUIT"},
       ""},
      {"xoauth2 error challenge gets the empty response",
       BearerMechanism::XOAuth2,
       kShort,
       {"334 eyJzdGF0dXMiOiI0MDEifQ==", "535 5.7.8 Invalid token"},
       false,
       {"AUTH XOAUTH2 dXNlcj1qbwFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "",
        "QUIT"},
       "kelpie: smtp gateway 127.0.0.1 refused the token of jo: 535 5.7.8 "
       "Invalid token\n"},
      {"oauthbearer error challenge gets ^A",
       BearerMechanism::OAuthBearer,
       kShort,
       {"334 eyJzdGF0dXMiOiI0MDEifQ==", "535 5.7.8 Invalid token"},
       false,
       {"AUTH OAUTHBEARER bixhPWpvLAFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "AQ==",
        "QUIT"},
       "kelpie: smtp gateway 127.0.0.1 refused the token of jo: 535 5.7.8 "
       "Invalid token\n"},
      {"a second challenge is cancelled",
       BearerMechanism::XOAuth2,
       kShort,
       {"334 e30=", "334 e30=", "501 cancelled"},
       false,
       {"AUTH XOAUTH2 dXNlcj1qbwFhdXRoPUJlYXJlciB5YTI5LnNob3J0AQE=", "", "*",
        "QUIT"},
       "kelpie: smtp gateway 127.0.0.1 refused the token of jo: 501 "
       "cancelled\n"},
      {"mechanism not offered",
       BearerMechanism::OAuthBearer,
       kShort,
       {},
       false,
       {"QUIT"},
       "kelpie: smtp gateway 127.0.0.1 does not offer AUTH OAUTHBEARER\n",
       "PLAIN LOGIN XOAUTH2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestReport log;
    // The replies are used up one by one. Holding them through a shared pointer means that copies
    // of the handler draw from the same list, and that the lambda can remove entries without being
    // mutable.
    auto script = std::make_shared<Lines>(c.script);
    const std::string offered = c.offered;
    ScriptServer server(authGateway([script, offered](const std::string& line) {
      if (line.starts_with("EHLO "))
        return "250-hello\r\n250 AUTH " + offered + "\r\n";
      // QUIT takes nothing from the script. A line beyond the script's end gets 221, so a session
      // that says too much still comes to an end and shows up as a difference in the sent lines.
      if (line == "QUIT" || script->empty()) return std::string("221 bye\r\n");
      const std::string reply = script->front() + "\r\n";
      script->erase(script->begin());
      return reply;
    }));
    SmtpLogin login;
    login.user = "jo";
    // With bearer set, the password field carries the token, and the session uses that one
    // mechanism without falling back to PLAIN or LOGIN, as the last case shows.
    login.password = c.token;
    login.bearer = c.mechanism;
    EXPECT_EQ(c.sent, loginDialogue(server, login, c.isConnected));
    EXPECT_EQ(c.logged, log.log());
  }
}

TEST(SmtpSession, FailedStartTlsSendsNoCredentials) {
  TestReport log;
  // The gateway offers AUTH PLAIN next to STARTTLS, so a session that fell back to plain text
  // after the failed handshake would have a way to log in. The reply to STARTTLS agrees to TLS but
  // is followed by a line of text where the handshake belongs.
  ScriptServer server(authGateway([](const std::string& line) {
    if (line.starts_with("EHLO "))
      return std::string("250-hello\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
    if (line == "STARTTLS") return std::string("220 go ahead\r\nno TLS\r\n");
    return std::string();  // the client's TLS hello: drop
  }));
  SmtpSession session;
  SmtpLogin login;
  login.user = "jo";
  login.password = "pw";
  EXPECT_EQ(SmtpConnect::Refused,
            session.connect("127.0.0.1", server.port(), login));
  logSmtpNotes(&session);
  server.waitIdle();
  const Lines lines = server.sessions().at(0);
  // What arrives after STARTTLS may be bytes of a TLS hello, split into lines at random, so just a
  // minimum count is required. The loop below then looks for AUTH in all the lines, whatever their
  // number.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("STARTTLS", lines[1]);
  for (const std::string& line : lines)
    EXPECT_EQ(std::string::npos, line.find("AUTH")) << line;
  EXPECT_NE(std::string::npos,
            log.log().find("kelpie: TLS with 127.0.0.1 failed: "));
  EXPECT_TRUE(log.writer().isReportWanted());
}

TEST(SmtpSession, ExpectJudgesByTheFirstDigit) {
  struct Case {
    const char* reply;
    bool ok;
    const char* logged;
  };
  const Case cases[] = {
      {"250 fine\r\n", true, ""},
      {"251 forwarded\r\n", true,
       "kelpie: Expecting SMTP 250 reply, got 251 forwarded\n"},
      {"450 later\r\n", false,
       "kelpie: Expecting SMTP 250 reply, got 450 later\n"},
      {"25\r\n", true,
       "kelpie: Expecting SMTP 250 reply, got 25\n"},  // first digit
      {"250-a\r\n250-b\r\n250 c\r\n", true, ""},
      {"", false, "kelpie: Expecting SMTP 250 reply, got nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    TestReport log;
    const std::string reply = c.reply;
    ScriptServer server([reply](ScriptConnection& conn) {
      // Greeting and reply go out together, without waiting for a command, because expect only
      // reads. For the empty case the connection is dropped, so that expect meets its end instead
      // of waiting for a reply.
      conn.send("220 hi\r\n" + reply);
      if (reply.empty()) conn.drop();
    });
    SmtpSession session;
    // The socket is connected directly, since session.connect would consume the greeting and send
    // HELO. The test can then call expect itself for both replies.
    ASSERT_TRUE(session.socket().connect("127.0.0.1", "smtp", "tcp",
                                         server.port()) > 0);
    EXPECT_TRUE(session.expect(220));
    // Success and a note are separate matters. 251 shares its first digit with 250 and passes, yet
    // it leaves a note because the code differs; 25 passes in the same way. 450 fails and leaves a
    // note, and for a reply of several lines the code of 250 gives neither.
    EXPECT_EQ(c.ok, session.expect(250));
    EXPECT_FALSE(log.writer().isReportWanted());
    logSmtpNotes(&session);
    EXPECT_EQ(c.logged, log.log());
    // A note about an unexpected reply asks for the report even where expect returned true, as
    // with 251. Until logSmtpNotes runs the report is untouched, which the check before it shows.
    EXPECT_EQ(*c.logged != 0, log.writer().isReportWanted());
    session.socket().close();
  }
}

TEST(SmtpSession, AnEndlessReplyEndsTheConnect) {
  // Past the line bound, and past the byte bound with long lines.
  for (const std::size_t chars : {std::size_t{8}, std::size_t{4000}}) {
    SCOPED_TRACE(chars);
    TestReport log;
    // With 8 characters a line has 14 bytes, so 1000 lines are reached at 14000 bytes and the line
    // bound ends the reply. With 4000 characters a line has 4006 bytes, and the byte bound is
    // passed at about 262 lines, long before the line bound.
    const std::string line = "250-" + std::string(chars, 'k') + "\r\n";
    ScriptServer server([&line](ScriptConnection& c) {
      if (!c.send("220 hi\r\n")) return;
      std::string command;
      if (!c.readLine(&command)) return;  // HELO
      // The gateway sends until the write fails, so the loop ends only when the session gives up
      // and disconnects. Without a bound in the session neither side would stop.
      while (c.send(line)) {
      }
    });
    SmtpSession session;
    EXPECT_EQ(SmtpConnect::Refused,
              session.connect("127.0.0.1", server.port()));
    logSmtpNotes(&session);
    EXPECT_EQ(
        "kelpie: smtp gateway 127.0.0.1 sent a reply of more than 1000 lines "
        "or 1048576 bytes\n",
        log.log());
    EXPECT_FALSE(session.isConnected());
  }
}

// --- One mail ---

TEST(SmtpSendMail, SendsEnvelopeAndStuffedText) {
  TestReport log;
  ScriptServer server(smtpHandler());
  // The text covers the hard spots together: commas inside a comment and inside quotes,
  // continuation lines, fields without a blank after the colon, both Bcc spellings, lines that
  // start with a dot, and an end without a line feed. A continuation line is its own address list,
  // so folded@x is found although no comma comes before it, and the comma after hidden@x yields no
  // empty recipient.
  const std::string mail =
      "From: Joe Bloggs <jb@x>\r\n"
      "To: a, b (c, d), \"e, f\" g\r\n"
      "\tfolded@x\r\n"
      "Cc:cc@x\r\n"
      "Bcc: hidden@x,\r\n"
      " blind@x\r\n"
      "BCC :tight@x\r\n"
      "\tfold@x\r\n"
      "Subject: test\r\n"
      "\r\n"
      ".\r\n"
      "..x\r\n"
      ".x\r\n"
      "\r\n"
      "last line without end";
  EXPECT_EQ(SmtpResult::Sent, sendOne(server, mail, std::nullopt, 7));
  // Recipients come in header order, hidden ones included, while both Bcc fields and their
  // continuations are missing from the text. The X-Newsreader line goes in just before the empty
  // line. A leading dot is doubled, as a line with a single dot ends the text in SMTP: the lone
  // dot becomes two. The last line gets a line end, or the closing dot would be glued to it.
  EXPECT_EQ((Lines{"MAIL FROM:<jb@x>",
                   "RCPT TO:<a>",
                   "RCPT TO:<b>",
                   "RCPT TO:<\"e, f\"g>",
                   "RCPT TO:<folded@x>",
                   "RCPT TO:<cc@x>",
                   "RCPT TO:<hidden@x>",
                   "RCPT TO:<blind@x>",
                   "RCPT TO:<tight@x>",
                   "RCPT TO:<fold@x>",
                   "DATA",
                   "From: Joe Bloggs <jb@x>",
                   "To: a, b (c, d), \"e, f\" g",
                   "\tfolded@x",
                   "Cc:cc@x",
                   "Subject: test",
                   "X-Newsreader: Kelpie v1.2.9.29Beta [95/NT]",
                   "",
                   "..",
                   "...x",
                   "..x",
                   "",
                   "last line without end",
                   ".",
                   "QUIT"}),
            linesFrom(server, 1));
  EXPECT_EQ(
      "kelpie: mailing from jb@x\nkelpie: mailing to a\nkelpie: mailing to "
      "b\nkelpie: mailing to \"e, f\"g\nkelpie: mailing to folded@x\n"
      "kelpie: mailing to cc@x\nkelpie: mailing to hidden@x\n"
      "kelpie: mailing to blind@x\nkelpie: mailing to tight@x\n"
      "kelpie: mailing to fold@x\n",
      log.log());
}

// The notes go to the writer before each wait for a reply, so a mail's
// lines are written while the gateway works, in the order they arose.
TEST(SmtpSendMail, ANoteWriterGetsTheNotesBeforeEachWait) {
  const std::string mail = "From: f\nTo: a, b\nSubject: s\n\nbody\n";
  struct Case {
    const char* refused;  // the command the gateway refuses, if any
    Lines all;            // every note, in order
  };
  const Case cases[] = {
      {"",
       {"kelpie: mailing from f\n", "kelpie: mailing to a\n",
        "kelpie: mailing to b\n"}},
      {"RCPT TO:<b>",
       {"kelpie: mailing from f\n", "kelpie: mailing to a\n",
        "kelpie: mailing to b\n",
        "kelpie: Expecting SMTP 250 reply, got 550 no\n",
        "kelpie: recipient b rejected\n",
        "kelpie: problem transmitting mail with subject\n\ts\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    std::mutex mutex;
    Lines written;        // Guarded by mutex.
    Lines writtenAtData;  // what was written when DATA came
    const std::string refused = c.refused;
    ScriptServer server(smtpHandler([&](const std::string& line) {
      if (line == refused) return std::string("550 no\r\n");
      if (line == "DATA") {
        // The gateway answers on another thread than the one that runs sendMail and the note
        // writer, so the copy of written has to be taken under the lock.
        std::lock_guard<std::mutex> lock(mutex);
        writtenAtData = written;
      }
      return defaultSmtpAnswer(line);
    }));
    SmtpSession session;
    ASSERT_EQ(SmtpConnect::Connected,
              session.connect("127.0.0.1", server.port()));
    session.setNoteWriter([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (const SmtpNote& note : session.takeNotes())
        written.push_back(note.text);
    });
    Source source(mail);
    (void)session.sendMail(&source.stream, static_cast<long>(mail.size()),
                           std::nullopt);
    // Notes that arise after the last wait have not passed through the writer, so they are
    // collected by hand here. No lock is needed for that: sendMail has returned, and the gateway
    // reads written only when DATA arrives.
    session.setNoteWriter({});
    for (const SmtpNote& note : session.takeNotes())
      written.push_back(note.text);
    session.close();
    server.waitIdle();
    // Equality also shows that takeNotes empties the session's list, as repeated calls would
    // otherwise add notes twice. In the case with a refused recipient no DATA is sent, so
    // writtenAtData stays empty and is left out of the comparison below.
    EXPECT_EQ(c.all, written);
    // Each recipient's line went out while its RCPT was answered.
    if (!*c.refused) EXPECT_EQ(c.all, writtenAtData);
  }
}

TEST(SmtpSendMail, ResentToReplacesToCcAndBcc) {
  TestReport log;
  ScriptServer server(smtpHandler());
  const std::string mail =
      "From: f@x\nTo: a@x\nResent-To: r@x,\n s@x\nCc: c@x\n\nbody\n";
  EXPECT_EQ(SmtpResult::Sent, sendOne(server, mail));
  const Lines lines = linesFrom(server, 1);
  // DATA as the fourth line is part of the check: it shows that no RCPT for a@x or c@x comes after
  // the two Resent-To addresses.
  EXPECT_EQ(
      (Lines{"MAIL FROM:<f@x>", "RCPT TO:<r@x>", "RCPT TO:<s@x>", "DATA"}),
      Lines(lines.begin(), lines.begin() + 4));
}

TEST(SmtpSendMail, HeaderWithoutEmptyLineGetsNoNewsreaderLine) {
  TestReport log;
  ScriptServer server(smtpHandler());
  const std::string mail = "From: f@x\nTo: a@x\n";
  // What follows the message is never read as its header.
  EXPECT_EQ(SmtpResult::Sent, sendOne(server, mail));
  // The X-Newsreader line is put in at the empty line that ends the header. This mail has none, so
  // the text goes out as it stands, and the word that follows the mail in the stream is not taken
  // for more of it.
  EXPECT_EQ((Lines{"MAIL FROM:<f@x>", "RCPT TO:<a@x>", "DATA", "From: f@x",
                   "To: a@x", ".", "QUIT"}),
            linesFrom(server, 1));
}

TEST(SmtpSendMail, RecipientSuffixFiltersAndFallsBackToPostmaster) {
  struct Case {
    const char* suffix;
    const char* to;
    Lines rcpts;
    bool isPostmaster;
  };
  // The suffix is compared without regard to letter case, and a recipient that does not end in it
  // is passed over. If none is left, the mail goes to postmaster at the suffix's domain, with the
  // at sign added where the suffix lacks it. A bare name such as g has no domain and so does not
  // match.
  const Case cases[] = {
      {"@Example.ORG",
       "a@example.org, b@other.net",
       {"RCPT TO:<a@example.org>"},
       false},
      {"@example.org",
       "b@other.net",
       {"RCPT TO:<postmaster@example.org>"},
       true},
      {"example.org",
       "b@other.net",
       {"RCPT TO:<postmaster@example.org>"},
       true},
      {"@example.org", "g", {"RCPT TO:<postmaster@example.org>"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + std::string(" ") + c.to);
    TestReport log;
    ScriptServer server(smtpHandler());
    const std::string mail = "From: f@x\nTo: " + std::string(c.to) + "\n\nb\n";
    EXPECT_EQ(SmtpResult::Sent, sendOne(server, mail, std::string(c.suffix)));
    const Lines lines = linesFrom(server, 2);
    EXPECT_EQ(c.rcpts, Lines(lines.begin(), lines.begin() + 1));
    // DATA straight after the first RCPT shows that the passed-over address was not sent to as
    // well.
    EXPECT_EQ("DATA", lines[1]);
    EXPECT_EQ(
        c.isPostmaster,
        log.log().find("kelpie: mailing to POSTMASTER\n") != std::string::npos);
  }
}

TEST(SmtpSendMail, RefusedRecipientResetsAndTheNextMailFollows) {
  TestReport log;
  ScriptServer server(smtpHandler([](const std::string& line) -> std::string {
    if (line == "RCPT TO:<b>") return "550 no such user\r\n";
    return defaultSmtpAnswer(line);
  }));
  const std::string refused =
      "From: f\nTo: a, b, c\nCc: d\nSubject: the subject\n\nbody\n";
  const std::string next = "From: f\nTo: e\n\nnext\n";
  // Both mails lie in one stream, so the second sendMail works only if the first leaves the
  // position at the end of the refused mail, though it stopped before sending any text.
  Source source(refused + next);
  SmtpSession session;
  ASSERT_EQ(SmtpConnect::Connected,
            session.connect("127.0.0.1", server.port()));
  EXPECT_EQ(SmtpResult::NotSent,
            session.sendMail(&source.stream, static_cast<long>(refused.size()),
                             std::nullopt));
  EXPECT_EQ(static_cast<long>(refused.size()), source.stream.tell());
  EXPECT_EQ(SmtpResult::Sent,
            session.sendMail(&source.stream, static_cast<long>(next.size()),
                             std::nullopt));
  logSmtpNotes(&session);
  session.close();
  server.waitIdle();
  // No DATA for the refused mail: RSET ends its transaction, and the next
  // mail goes over the same connection.
  const Lines lines = linesFrom(server, 1);
  ASSERT_GE(lines.size(), 8u);
  // A refusal ends the address list of its own header line, so c is not tried after b, but the
  // next list still is, which brings d. One refused recipient is enough to withhold the mail from
  // a and d too: RSET stands where DATA would.
  EXPECT_EQ((Lines{"MAIL FROM:<f>", "RCPT TO:<a>", "RCPT TO:<b>", "RCPT TO:<d>",
                   "RSET", "MAIL FROM:<f>", "RCPT TO:<e>", "DATA"}),
            Lines(lines.begin(), lines.begin() + 8));
  EXPECT_EQ(1, server.connectionCount());
  EXPECT_NE(std::string::npos,
            log.log().find("kelpie: Expecting SMTP 250 reply, got 550 no such "
                           "user\nkelpie: recipient b rejected\n"));
  EXPECT_NE(std::string::npos,
            log.log().find("kelpie: problem transmitting mail with subject\n"
                           "\tthe subject\n"));
}

TEST(SmtpSendMail, ARefusedOrSilentResetRenews) {
  for (const char* answer : {"500 what?\r\n", ""}) {
    SCOPED_TRACE(answer);
    TestReport log;
    const std::string rsetAnswer = answer;
    ScriptServer server(
        smtpHandler([rsetAnswer](const std::string& line) -> std::string {
          if (line == "RCPT TO:<b>") return "550 no such user\r\n";
          if (line == "RSET") return rsetAnswer;  // empty: drop
          return defaultSmtpAnswer(line);
        }));
    // RSET is meant to clear the open transaction. If it is refused or goes unanswered, the state
    // of the connection is unknown, so the result is Renew instead of the NotSent that a recipient
    // refusal gives after a good RSET.
    EXPECT_EQ(SmtpResult::Renew, sendOne(server, "From: f\nTo: b\n\nx\n"));
  }
}

TEST(SmtpSendMail, RefusedDataRenewsAndRefusedTextDoesNot) {
  for (const char* refused : {"DATA", ". DATA", "MAIL FROM:<f>"}) {
    SCOPED_TRACE(refused);
    TestReport log;
    const std::string which = refused;
    ScriptServer server(smtpHandler([which](const std::string& line) {
      return line == which ? std::string("554 no\r\n")
                           : defaultSmtpAnswer(line);
    }));
    const SmtpResult result = sendOne(server, "From: f\nTo: a\n\nbody\n");
    // The result depends on where the 554 arrives. Refusing MAIL FROM, or the finished text (".
    // DATA" in the handler), concerns this mail alone, so the connection can go on. Refusing DATA
    // itself asks for a new connection.
    EXPECT_EQ(which == "DATA" ? SmtpResult::Renew : SmtpResult::NotSent,
              result);
  }
}

TEST(SmtpSendMail, NoFromAddressSendsNothing) {
  // The three texts have no From line, one with a quoted string and no address, and one without a
  // blank after the colon. The last is not accepted as sender, although the recipient fields do
  // allow that form.
  for (const char* from : {"", "From: \"Only Quoted\"\n", "From:x\n"}) {
    SCOPED_TRACE(from);
    TestReport log;
    ScriptServer server(smtpHandler());
    EXPECT_EQ(SmtpResult::NotSent,
              sendOne(server, std::string(from) + "To: a\n\nbody\n"));
    EXPECT_EQ((Lines{"QUIT"}), linesFrom(server, 1));
    EXPECT_EQ("kelpie: no address in From header\n", log.log());
  }
}

TEST(SmtpSendMail, DroppedConnectionAsksForRenewal) {
  for (const char* dropAt : {"MAIL FROM:<f>", ". DATA"}) {
    SCOPED_TRACE(dropAt);
    TestReport log;
    const std::string which = dropAt;
    ScriptServer server(smtpHandler([which](const std::string& line) {
      return line == which ? std::string() : defaultSmtpAnswer(line);
    }));
    // Silence differs from refusal: for the same two commands a 554 gives NotSent, but a lost link
    // gives Renew, as no further mail can go over it.
    EXPECT_EQ(SmtpResult::Renew, sendOne(server, "From: f\nTo: a\n\nbody\n"));
    EXPECT_NE(std::string::npos, log.log().find("got nothing\n"));
  }
}

TEST(SmtpSendMail, ALinkThatCannotBeWrittenToAsksForRenewal) {
  TestReport log;
  SmtpSession session;  // never connected: nothing can be sent
  const std::string mail = "From: f\nTo: a\n\nbody\n";
  Source source(mail + "next");
  EXPECT_EQ(SmtpResult::Renew,
            session.sendMail(&source.stream, static_cast<long>(mail.size()),
                             std::nullopt));
  // Even with nothing sent the stream is moved behind the mail, so the caller finds the next one
  // at the usual place.
  EXPECT_EQ(static_cast<long>(mail.size()), source.stream.tell());
}

TEST(SmtpSendMail, MailCutShortByAFailedReadIsNeverEnded) {
  TestReport log;
  ScriptServer server(smtpHandler());
  const std::string mail = "From: f\nTo: a\n\nline one\nline two\n";
  SmtpSession session;
  ASSERT_EQ(SmtpConnect::Connected,
            session.connect("127.0.0.1", server.port()));
  // Reading is made to fail at the start of "line two", offset 24 of 33, so the failure comes
  // after DATA, when part of the text may already be on its way. The position must still end up at
  // 33, where the next mail begins.
  FailingReadStream source(mail + "NEXT",
                           static_cast<long>(mail.find("line two")));
  EXPECT_EQ(
      SmtpResult::Renew,
      session.sendMail(&source, static_cast<long>(mail.size()), std::nullopt));
  EXPECT_EQ(static_cast<long>(mail.size()), source.tell());
  session.close();
  server.waitIdle();
  // No "." ends the text: the gateway drops the transaction with the link.
  const Lines lines = linesFrom(server, 1);
  EXPECT_EQ((Lines{"MAIL FROM:<f>", "RCPT TO:<a>", "DATA"}),
            Lines(lines.begin(), lines.begin() + 3));
  // A closing dot would tell the gateway that the text is complete, and it would deliver a cut
  // mail. Leaving it out and asking for renewal keeps the mail whole or unsent.
  EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), "."));
}

}  // namespace
