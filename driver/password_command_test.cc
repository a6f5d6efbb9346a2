#include "driver/password_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

std::string joined(const std::optional<std::vector<std::string>>& words) {
  if (!words) return "<none>";
  std::string text;
  for (const std::string& word : *words) text += "[" + word + "]";
  return text;
}

TEST(PasswordCommandWords, SplitsQuotesAndFillsInAfterTheSplit) {
  const PasswordRequest request{"pop3", "pop.example", "jo smith"};
  struct Case {
    const char* command;
    const char* words;
  };
  const Case cases[] = {
      {"secret-tool lookup host %h user %u",
       "[secret-tool][lookup][host][pop.example][user][jo smith]"},
      {"pass show mail/%h/%u", "[pass][show][mail/pop.example/jo smith]"},
      {"  cmd\t%s  ", "[cmd][pop3]"},
      {"echo '%h; rm -rf x' \"a \\\"b\\\" \\\\c\" d\\ e",
       "[echo][%h; rm -rf x][a \"b\" \\c][d e]"},
      {"get \"%u at %h\" '%u'", "[get][jo smith at pop.example][%u]"},
      {"printf 100%% %x %", "[printf][100%][%x][%]"},
      {"a'b'c \"\"", "[abc][]"},
      // Refused: nothing to run, or a quote without its end.
      {"", "<none>"},
      {"   ", "<none>"},
      {"echo 'open", "<none>"},
      {"echo \"open", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.words, joined(passwordCommandWords(c.command, request)));
  }
}

class RunPasswordCommand : public ::testing::Test {
 protected:
  // A script in the test's directory; returns its path.
  std::string script(const std::string& body) {
    dir_.write("cmd", "#!/bin/sh\n" + body);
    EXPECT_EQ(0, ::chmod(dir_.file("cmd").c_str(), 0700));
    return dir_.file("cmd");
  }
  std::optional<std::string> run(const std::vector<std::string>& words) {
    failure_.clear();
    return runPasswordCommand(words, {"nntp", "news.example", "jo"}, &failure_);
  }

  TempDir dir_;
  std::string failure_;
};

TEST_F(RunPasswordCommand, TakesTheFirstLineOfTheOutput) {
  const std::string cmd = script(
      "printf 's3cret pw\\r\\nsecond line\\n'\n"
      "echo \"$KELPIE_PROTOCOL $KELPIE_HOST $KELPIE_USER $1\" > \"$0.env\"\n");
  EXPECT_EQ("s3cret pw", run({cmd, "arg; x"}).value_or("<none>"));
  EXPECT_EQ("", failure_);
  EXPECT_EQ("nntp news.example jo arg; x\n", dir_.read("cmd.env"));

  // No line end at all; found in PATH by its name.
  EXPECT_EQ("pw", run({"printf", "pw"}).value_or("<none>"));
  // A long output is read to its end, so the command is not cut off.
  const std::string big = script(
      "echo long; i=0; while [ $i -lt 2000 ]; do "
      "echo 0123456789012345678901234567890123456789; i=$((i+1)); done\n");
  EXPECT_EQ("long", run({big}).value_or("<none>"));
}

TEST_F(RunPasswordCommand, FailureSaysWhyAndGivesNoPassword) {
  struct Case {
    const char* body;
    const char* failure;
  };
  const Case cases[] = {
      {"echo pw; exit 3\n", "failed with status 3"},
      {"echo pw; kill -TERM $$\n", "failed with status 143"},
      {"exit 0\n", "gave no password"},
      {"echo\n", "gave no password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(std::nullopt, run({script(c.body)}));
    EXPECT_EQ(c.failure, failure_);
  }
  EXPECT_EQ(std::nullopt, run({dir_.file("missing")}));
  EXPECT_EQ("cannot be started: No such file or directory", failure_);
  dir_.write("plain", "echo pw\n");  // not executable
  EXPECT_EQ(std::nullopt, run({dir_.file("plain")}));
  EXPECT_EQ("cannot be started: Permission denied", failure_);
}

}  // namespace
