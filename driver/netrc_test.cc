#include "driver/netrc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

std::string shown(const std::optional<std::string>& text) {
  return text ? *text : "<none>";
}

std::string shown(const std::optional<NetrcEntry>& entry) {
  if (!entry) return "<no entry>";
  return shown(entry->login) + "/" + shown(entry->password);
}

TEST(FindNetrcEntry, PicksTheFirstFittingMachineElseDefault) {
  const std::string text =
      "# mail and news\n"
      "machine pop.example login jo password secret1\n"
      "machine POP.example login ann password secret2\n"
      "machine news.example\n"
      "   login\tnewsy\n"
      "   password \"with blank\\\" and quote\"\n"
      "macdef init\n"
      "machine fake.example login x password y\n"
      "\n"
      "machine nologin.example password only\n"
      "machine nopass.example login who\n"
      "default login anonymous password guest\n";
  struct Case {
    const char* host;
    std::optional<std::string> user;
    const char* expected;
  };
  const Case cases[] = {
      {"pop.example", std::nullopt, "jo/secret1"},
      {"Pop.Example", std::string("ann"), "ann/secret2"},  // host: no case
      {"pop.example", std::string("Jo"), "<no entry>"},    // login: case counts
      {"news.example", std::nullopt, "newsy/with blank\" and quote"},
      {"fake.example", std::nullopt, "anonymous/guest"},  // inside a macdef
      {"nologin.example", std::string("any"), "<none>/only"},
      {"nopass.example", std::nullopt, "who/<none>"},
      {"other.example", std::nullopt, "anonymous/guest"},
      {"other.example", std::string("anonymous"), "anonymous/guest"},
      {"other.example", std::string("jo"), "<no entry>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + shown(c.user));
    EXPECT_EQ(c.expected, shown(findNetrcEntry(text, c.host, c.user)));
  }
  EXPECT_EQ("<no entry>", shown(findNetrcEntry("", "h", std::nullopt)));
  EXPECT_EQ("<no entry>",
            shown(findNetrcEntry("machine h.example", "h", std::nullopt)));
}

class ApplyNetrc : public ::testing::Test {
 protected:
  void writeNetrc(const std::string& text, mode_t mode) {
    dir_.write(".netrc", text);
    ASSERT_EQ(0, ::chmod(dir_.file(".netrc").c_str(), mode));
  }
  NetrcSource home() const { return {std::nullopt, dir_.path()}; }

  TempDir dir_;
};

TEST_F(ApplyNetrc, FillsMissingCredentialsOnly) {
  writeNetrc(
      "machine pop login jo password p1\n"
      "machine news login nn password p2\n"
      "machine mail login sam password p3\n"
      "machine mail2 login sam password p4\n",
      0600);
  RunOptions options;
  options.pop3.host = "pop";
  options.nntp[0].host = "news";
  options.nntp[0].password = "given";  // a URL's password wins
  options.nntpCount = 1;
  options.smtp.host = "mail";  // no user: no AUTH, so no netrc
  EXPECT_EQ(std::nullopt, applyNetrc(home(), &options));
  EXPECT_EQ("jo", shown(options.pop3.user));
  EXPECT_EQ("p1", shown(options.pop3.password));
  EXPECT_EQ("<none>", shown(options.nntp[0].user));
  EXPECT_EQ("given", shown(options.nntp[0].password));
  EXPECT_EQ("<none>", shown(options.smtp.user));
  EXPECT_EQ("<none>", shown(options.smtp.password));

  options = RunOptions();
  options.smtp.host = "mail2";
  options.smtp.user = "sam";
  EXPECT_EQ(std::nullopt, applyNetrc(home(), &options));
  EXPECT_EQ("p4", shown(options.smtp.password));

  // A token login needs a user, so the gateway takes the entry's login too.
  options = RunOptions();
  options.smtp.host = "mail";
  options.smtp.bearer = BearerMechanism::XOAuth2;
  EXPECT_EQ(std::nullopt, applyNetrc(home(), &options));
  EXPECT_EQ("sam", shown(options.smtp.user));
  EXPECT_EQ("p3", shown(options.smtp.password));
}

TEST_F(ApplyNetrc, RefusesAFileOthersMayReadAndSaysWhy) {
  for (mode_t mode : {0640, 0604, 0620, 0601}) {
    SCOPED_TRACE(mode);
    writeNetrc("default login jo password secret\n", mode);
    RunOptions options;
    options.pop3.host = "pop";
    const std::optional<std::string> message = applyNetrc(home(), &options);
    ASSERT_TRUE(message);
    EXPECT_NE(std::string::npos, message->find(dir_.file(".netrc")));
    EXPECT_NE(std::string::npos, message->find("by others"));
    EXPECT_NE(std::string::npos, message->find("not used\n"));
    EXPECT_EQ(std::string::npos, message->find("secret"));
    EXPECT_EQ("<none>", shown(options.pop3.password));
  }
}

TEST_F(ApplyNetrc, MissingFileIsNoErrorUnlessNetrcNamesIt) {
  RunOptions options;
  options.pop3.host = "pop";
  EXPECT_EQ(std::nullopt, applyNetrc(home(), &options));
  EXPECT_EQ("<none>", shown(options.pop3.password));
  const NetrcSource named{dir_.file("gone"), dir_.path()};
  const std::optional<std::string> message = applyNetrc(named, &options);
  ASSERT_TRUE(message);
  EXPECT_NE(std::string::npos, message->find("cannot read netrc file"));

  // NETRC is read instead of ~/.netrc.
  writeNetrc("default login jo password home\n", 0600);
  dir_.write("other", "default login jo password named\n");
  ASSERT_EQ(0, ::chmod(dir_.file("other").c_str(), 0400));
  EXPECT_EQ(std::nullopt,
            applyNetrc({dir_.file("other"), dir_.path()}, &options));
  EXPECT_EQ("named", shown(options.pop3.password));
}

TEST_F(ApplyNetrc, NotReadWhenEveryUrlHasItsPassword) {
  writeNetrc("default login jo password secret\n", 0644);  // would be refused
  RunOptions options;
  options.pop3.host = "pop";
  options.pop3.password = "given";
  EXPECT_EQ(std::nullopt, applyNetrc(home(), &options));
}

}  // namespace
