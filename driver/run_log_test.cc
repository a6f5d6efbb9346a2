#include "driver/run_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/report_writer.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace {

RunOptions withServers(RunMode mode) {
  RunOptions options;
  options.mode = mode;
  options.homeDirectory = "/home/u";
  options.newsrcPath = "/home/u/newsrc";
  options.scorePath = "/home/u/score";
  options.nntp[0].host = "news1";
  options.nntp[0].user = "reader";
  options.nntp[0].password = "secret1";
  options.nntp[1].host = "news2";
  options.nntp[1].port = 1119;
  options.nntpCount = 2;
  options.pop3.host = "pop";
  options.pop3.user = "me";
  options.pop3.password = "secret2";
  options.pop3.port = 1110;
  options.smtp.host = "mail";
  return options;
}

TEST(ReportSubject, NamesTheServersThatMatter) {
  struct Case {
    const char* name;
    RunMode mode;
    bool getMail;
    bool getNews;
    const char* subject;
  };
  const Case cases[] = {
      {"receive", RunMode::Receive, true, true, "news1 news2 pop "},
      {"receive -n", RunMode::Receive, true, false, "pop "},
      {"receive -m", RunMode::Receive, false, true, "news1 news2 "},
      {"query", RunMode::Query, true, true, "news1 news2 pop "},
      {"send", RunMode::Send, true, true, "news1 news2 mail"},
      {"send -m -n: news still matters", RunMode::Send, false, false,
       "news1 news2 mail"},
      {"catch-up", RunMode::CatchUp, true, false, "news1 news2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options = withServers(c.mode);
    options.getMail = c.getMail;
    options.getNews = c.getNews;
    EXPECT_EQ(c.subject, reportSubject(options));
  }
  RunOptions none;
  EXPECT_EQ("", reportSubject(none));  // no POP3 host, no NNTP server
}

TEST(StartLogLines, ShowsNoPassword) {
  const std::vector<std::string> args = {
      "./kelpie", "-M", "pop3://me:secret2@pop:1110", "nntp://news1"};
  std::vector<std::string> expected = {
      "Kelpie v1.2.9.29Beta [95/NT] (qz080798) started\n",
      "./kelpie -M pop3://... nntp://...\n",
      "home directory: /home/u\n",
      "newsrc file:    /home/u/newsrc\n",
      "kill file:      /home/u/score\n",
      "nntp server0:   nntp://reader:*@news1\n",
      "nntp server1:   nntp://news2:1119\n",
      "pop3 server:    pop3://me:*@pop:1110\n",
  };
  EXPECT_EQ(expected, startLogLines(args, withServers(RunMode::Receive)));

  expected.resize(7);
  expected.push_back("smtp gateway:   smtp://mail\n");
  EXPECT_EQ(expected, startLogLines(args, withServers(RunMode::Send)));
}

TEST(StartLogLines, ShowsTlsSchemes) {
  RunOptions options = withServers(RunMode::Send);
  options.nntp[1].isTls = true;
  options.smtp.isTls = true;
  std::vector<std::string> lines = startLogLines({"kelpie"}, options);
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ("nntp server1:   nntps://news2:1119\n", lines[6]);
  EXPECT_EQ("smtp gateway:   smtps://mail\n", lines[7]);
  options = withServers(RunMode::Receive);
  options.pop3.isTls = true;
  EXPECT_EQ("pop3 server:    pop3s://me:*@pop:1110\n",
            startLogLines({"kelpie"}, options).back());
}

TEST(StartLogLines, ShowsTheTokenLoginButNeverTheToken) {
  RunOptions options = withServers(RunMode::Receive);
  options.pop3.bearer = BearerMechanism::OAuthBearer;
  options.pop3.password = "ya29.token";
  EXPECT_EQ("pop3 server:    pop3://me;auth=oauthbearer:*@pop:1110\n",
            startLogLines({"kelpie"}, options).back());
  options.pop3.bearer = BearerMechanism::XOAuth2;
  EXPECT_EQ("pop3 server:    pop3://me;auth=xoauth2:*@pop:1110\n",
            startLogLines({"kelpie"}, options).back());
}

TEST(StartLogLines, ShowsMissingHostAsNull) {
  RunOptions options;
  options.homeDirectory = ".";
  options.newsrcPath = "./newsrc";
  options.scorePath = "./score";
  options.mode = RunMode::Send;
  const std::vector<std::string> lines =
      startLogLines({"kelpie", "-s"}, options);
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("kelpie -s\n", lines[1]);
  EXPECT_EQ("smtp gateway:   smtp://(null)\n", lines[5]);

  options.mode = RunMode::Query;
  options.getNews = false;
  EXPECT_EQ("pop3 server:    pop3://(null)\n",
            startLogLines({"kelpie", "-Q"}, options).back());
}

TEST(StatisticsLines, ReportsBytesTimeAndThroughput) {
  struct Case {
    unsigned long received;
    unsigned long sent;
    long hundredths;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, 0, 5000, {}},  // no byte moved: no statistics at all
      {1000,
       234,
       1234,
       {"kelpie: totally 1000 bytes received, 234 bytes transmitted\n",
        "kelpie: 12.3s elapsed, throughput 100 bytes/s\n"}},
      // Within the first tenth: one tenth, divided by 1.
      {50,
       0,
       3,
       {"kelpie: totally 50 bytes received, 0 bytes transmitted\n",
        "kelpie: 0.1s elapsed, throughput 500 bytes/s\n"}},
      {0,
       7,
       0,
       {"kelpie: totally 0 bytes received, 7 bytes transmitted\n",
        "kelpie: 0.1s elapsed, throughput 70 bytes/s\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hundredths);
    EXPECT_EQ(c.lines, statisticsLines(c.received, c.sent, c.hundredths));
  }
}

TEST(RunLog, WritesStartAndFinishSectionsIntoTheReport) {
  TempDir dir;
  {
    ReportWriter writer(dir.file("AREAS").c_str(), "%07d");
    RunOptions options = withServers(RunMode::Receive);
    options.statusMail = true;
    OutputCapture capturedStdout(1);
    writeStartLog(&writer, {"kelpie", "pop3://me:secret2@pop"}, options);
    writeFinishLog(&writer, 4, 100);
    const std::string console = capturedStdout.text();
    EXPECT_EQ("", console);  // no byte moved, and the sections are silent
    writer.finishReport();
  }
  const std::string mail = dir.read("STSMAIL.MSG");
  EXPECT_NE(std::string::npos,
            mail.find("Subject: Kelpie status report: news1 news2 pop \n"));
  EXPECT_EQ(std::string::npos, mail.find("secret"));
  EXPECT_NE(std::string::npos, mail.find("\nkelpie pop3://...\n"));
  EXPECT_NE(std::string::npos,
            mail.find("kelpie finished, retcode=4\n"
                      "-----------------------------------\n\n"));
  EXPECT_EQ("STSMAIL\tEmail\tmn\n", dir.read("AREAS"));
}

}  // namespace
