/*
 * Connects a session to a scripted gateway once per greeting, then checks that logSmtpNotes moves
 * the queued notes to the log in order, with the report flag.
 */
#include "reply/smtp_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "reply/smtp_session.h"
#include "tests/support/test_report.h"
#include "tests/support/test_servers.h"

namespace {

TEST(SmtpLog, WritesTheSessionsNotesOnceInOrder) {
  struct Case {
    const char* greeting;
    bool isReportWanted;
    const char* logged;
  };
  // A refusal such as 554 gives two lines: logUnexpected leaves hasSaidWhy_ false, so connect adds
  // the disconnect note.
  const Case cases[] = {
      {"220 hi\r\n", false, ""},
      {"554 go away\r\n", true,
       "kelpie: Expecting SMTP 220 reply, got 554 go away\n"
       "kelpie: Disconnecting from 127.0.0.1\n"},
      // A 2xx greeting passes, with its warning: the report is wanted.
      {"221 odd\r\n", true, "kelpie: Expecting SMTP 220 reply, got 221 odd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    TestReport log;
    ScriptServer server(smtpHandler(defaultSmtpAnswer, c.greeting));
    SmtpSession session;
    (void)session.connect("127.0.0.1", server.port());  // judged by the notes
    // connect only queues its notes; nothing is logged until they are taken.
    EXPECT_EQ("", log.log());
    // Set after connect, whose own calls may change errno.
    errno = EPIPE;
    logSmtpNotes(&session);
    EXPECT_EQ(EPIPE, errno);
    EXPECT_EQ(c.logged, log.log());
    EXPECT_EQ(c.isReportWanted, log.writer().isReportWanted());
    logSmtpNotes(&session);  // taken: nothing is said twice
    EXPECT_EQ(c.logged, log.log());
    session.close();
    server.waitIdle();
  }
}

}  // namespace
