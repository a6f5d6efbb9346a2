#include "driver/run_modes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the fake operations answer and which of them were called.
struct FakeState {
  bool mailResult = true;
  bool newsResult = true;
  bool sendResult = true;
  int mailStatus = 0;
  int newsStatus = 0;
  std::vector<std::string> calls;
};
FakeState fake;

const ModeOperations kFakes = {
    [](const ServerUrl& pop3) {
      fake.calls.push_back("doPOP3 " + pop3.host.value_or("-"));
      return fake.mailResult;
    },
    [](const ServerUrl& pop3) {
      fake.calls.push_back("getMailStatus " + pop3.host.value_or("-"));
      return fake.mailStatus;
    },
    [](int strategy) {
      fake.calls.push_back("getNews " + std::to_string(strategy));
      return fake.newsResult;
    },
    [] {
      fake.calls.push_back("sumNews");
      return fake.newsResult;
    },
    [](int keep) {
      fake.calls.push_back("catchupNews " + std::to_string(keep));
      return fake.newsResult;
    },
    [] {
      fake.calls.push_back("getNewsStatus");
      return fake.newsStatus;
    },
    [](int strategy) {
      fake.calls.push_back("sendReplies " + std::to_string(strategy));
      return fake.sendResult;
    },
};

TEST(RunMode, CallsTheModesOperations) {
  struct Case {
    const char* name;
    RunMode mode;
    bool getMail;
    bool getNews;
    bool summary;
    bool mailResult;
    bool newsResult;
    std::vector<std::string> calls;
    int exitCode;
  };
  // clang-format off
  const Case cases[] = {
      {"receive", RunMode::Receive, true, true, false, true, true,
       {"doPOP3 pop", "getNews 2"}, 0},
      {"receive, mail fails: news still runs", RunMode::Receive, true, true,
       false, false, true, {"doPOP3 pop", "getNews 2"}, 1},
      {"receive, news fails", RunMode::Receive, true, true, false, true, false,
       {"doPOP3 pop", "getNews 2"}, 1},
      {"receive, summary", RunMode::Receive, true, true, true, true, true,
       {"doPOP3 pop", "sumNews"}, 0},
      {"receive -m", RunMode::Receive, false, true, false, false, true,
       {"getNews 2"}, 0},
      {"receive -n", RunMode::Receive, true, false, false, true, false,
       {"doPOP3 pop"}, 0},
      {"receive -m -n: nothing", RunMode::Receive, false, false, false, false,
       false, {}, 0},
      {"send", RunMode::Send, true, true, false, false, false,
       {"sendReplies 2"}, 0},
      {"catch-up", RunMode::CatchUp, true, true, false, true, true,
       {"catchupNews 3"}, 0},
      {"catch-up fails", RunMode::CatchUp, true, true, false, true, false,
       {"catchupNews 3"}, 1},
      {"query", RunMode::Query, true, true, false, true, true,
       {"getMailStatus pop", "getNewsStatus"}, 0},
      {"query -n", RunMode::Query, true, false, false, true, true,
       {"getMailStatus pop"}, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.mode = c.mode;
    options.getMail = c.getMail;
    options.getNews = c.getNews;
    options.summary = c.summary;
    options.strategy = 2;
    options.catchUpKeep = 3;
    options.pop3.host = "pop";
    fake = FakeState();
    fake.mailResult = c.mailResult;
    fake.newsResult = c.newsResult;
    fake.sendResult = true;
    EXPECT_EQ(c.exitCode, runMode(options, kFakes));
    EXPECT_EQ(c.calls, fake.calls);
  }
  RunOptions send;
  send.mode = RunMode::Send;
  fake = FakeState();
  fake.sendResult = false;
  EXPECT_EQ(1, runMode(send, kFakes));
}

TEST(RunMode, SumsQueryResultsIntoTheExitCode) {
  struct Case {
    int mailStatus;
    int newsStatus;
    int exitCode;
  };
  const Case cases[] = {
      {0, 0, 0},   {-1, 0, 3}, {5, 0, 4},   {0, -2, 9}, {-1, -1, 12},
      {5, -1, 13}, {0, 7, 16}, {-1, 7, 19}, {1, 1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mailStatus) + " " +
                 std::to_string(c.newsStatus));
    RunOptions options;
    options.mode = RunMode::Query;
    fake = FakeState();
    fake.mailStatus = c.mailStatus;
    fake.newsStatus = c.newsStatus;
    EXPECT_EQ(c.exitCode, runMode(options, kFakes));
  }
  // A part that is not asked counts 0.
  EXPECT_EQ(16, queryExitCode(std::nullopt, 3));
  EXPECT_EQ(3, queryExitCode(-1, std::nullopt));
  EXPECT_EQ(0, queryExitCode(std::nullopt, std::nullopt));
}

}  // namespace
