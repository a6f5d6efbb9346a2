/*
 * Checks which servers credentialProblems refuses, the exact text it gives, and how
 * printableOnOneLine rewrites a string. The tests fill RunOptions in memory and pass any netrc
 * refusal in as a value, so no connection, netrc file or password command is involved. Tables of
 * cases run in a loop, with SCOPED_TRACE marking the row that failed. The expected texts begin
 * with "kelpie:", so they rely on programName() giving that name.
 */
#include "driver/credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Leaves isTls and bearer at their defaults; a test that needs TLS or a token login sets them
// afterwards.
ServerUrl server(const char* host, std::optional<std::string> user,
                 std::optional<std::string> password) {
  ServerUrl url;
  url.host = host;
  url.user = std::move(user);
  url.password = std::move(password);
  return url;
}

// The credential problems of options, without a netrc refusal, are
// expected alone; "" for none.
void expectOneProblemOrNone(const RunOptions& options, const char* expected) {
  const std::vector<std::string> problems =
      credentialProblems(options, std::nullopt);
  if (*expected == '\0') {
    EXPECT_TRUE(problems.empty());
    return;
  }
  // Stops the helper before problems[0] is read from an empty list. It returns from the helper
  // only, so the caller's loop goes on to its next row.
  ASSERT_EQ(1u, problems.size());
  EXPECT_EQ(expected, problems[0]);
}

// The whole message is compared, so one that quoted the offending value would fail.
TEST(CredentialProblems, RefusesLineBreaksWithoutShowingThem) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> password;
    const char* expected;  // "" for no problem
  };
  // The NUL row needs the s suffix: it makes a string of three characters, whereas a plain literal
  // would be cut to "p". The last row shows that blanks and tabs are not refused.
  const Case cases[] = {
      {"plain", "jo", "pw", ""},
      {"LF in password", "jo", "pw\nDELE 1",
       "kelpie: the password for pop3 server pop holds a CR, LF or NUL "
       "character; not logging in\n"},
      {"CR LF in user", "jo\r\nSTAT", "pw",
       "kelpie: the user name for pop3 server pop holds a CR, LF or NUL "
       "character; not logging in\n"},
      {"NUL in password", "jo", "p\0w"s,
       "kelpie: the password for pop3 server pop holds a CR, LF or NUL "
       "character; not logging in\n"},
      {"lone CR in password", "jo", "pw\r",
       "kelpie: the password for pop3 server pop holds a CR, LF or NUL "
       "character; not logging in\n"},
      {"tab and blank are fine", "j o", "p\tw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    // Only one server is filled in, since the helper accepts one message at most.
    options.pop3 = server("pop", c.user, c.password);
    expectOneProblemOrNone(options, c.expected);
  }
}

// Each server but news1 holds a line break, so the messages reveal which servers a mode looks at.
TEST(CredentialProblems, JudgesTheServersOfTheModeOnly) {
  RunOptions options;
  options.pop3 = server("pop", "jo", "a\nb");
  options.smtp = server("mail", "sam", "c\nd");
  options.nntp[1] = server("news2", "nn\n", "x");
  options.nntpCount = 2;
  // Has no user and no password, so it gives no message; the loop must pass over it and still
  // reach news2 at index 1.
  options.nntp[0] = server("news1", std::nullopt, std::nullopt);
  struct Case {
    RunMode mode;
    bool getMail;
    bool getNews;
    std::vector<std::string> kinds;  // the servers named, in order
  };
  // Send names the gateway in place of the POP3 server, and CatchUp judges the news servers even
  // with getNews off. The two Receive rows differ only in getNews, which drops news2.
  const Case cases[] = {
      {RunMode::Receive, true, true, {"pop3 server pop", "nntp server news2"}},
      {RunMode::Receive, true, false, {"pop3 server pop"}},
      {RunMode::Query, false, true, {"nntp server news2"}},
      {RunMode::Send, true, true, {"smtp gateway mail", "nntp server news2"}},
      {RunMode::CatchUp, true, false, {"nntp server news2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    options.mode = c.mode;
    options.getMail = c.getMail;
    options.getNews = c.getNews;
    const std::vector<std::string> problems =
        credentialProblems(options, std::nullopt);
    // Guards the indexing below and also catches a message for a server that the mode should have
    // ignored.
    ASSERT_EQ(c.kinds.size(), problems.size());
    for (std::size_t i = 0; i < problems.size(); ++i)
      EXPECT_NE(std::string::npos, problems[i].find(c.kinds[i])) << problems[i];
  }
}

TEST(CredentialProblems, NoLoginWhenThePasswordWasToComeFromARefusedNetrc) {
  // The leading 0 makes the mode octal, and the message prints it back in octal as 0644.
  const NetrcRefusal refusal{"/home/jo/.netrc", 0644};
  RunOptions options;
  options.mode = RunMode::Send;
  options.smtp = server("mail", "sam", std::nullopt);
  options.nntp[0] = server("news", "nn", std::nullopt);
  options.nntp[1] = server("news2", std::nullopt, std::nullopt);  // anonymous
  // Has its password already, so the refused netrc does not matter to it.
  options.nntp[2] = server("news3", "nn", "given");
  options.nntpCount = 3;
  // The gateway comes before the news server, as in the list the messages are built from.
  const std::vector<std::string> expected = {
      "kelpie: no password is known for sam at mail because netrc file "
      "/home/jo/.netrc was not used (mode 0644); not logging in\n",
      "kelpie: no password is known for nn at news because netrc file "
      "/home/jo/.netrc was not used (mode 0644); not logging in\n",
  };
  EXPECT_EQ(expected, credentialProblems(options, refusal));
  // The same options pass without a refusal: a user without a password is not a problem by itself.
  EXPECT_TRUE(credentialProblems(options, std::nullopt).empty());

  // POP3 always logs in; an smtp URL without a user does not.
  options = RunOptions();
  options.pop3 = server("pop", std::nullopt, std::nullopt);
  options.smtp = server("mail", std::nullopt, std::nullopt);
  options.getNews = false;
  // User and password are both missing, so the refusal message names both and takes the place of
  // the plain missing user one.
  const std::vector<std::string> pop3 = {
      "kelpie: no user name or password is known for pop3 server pop "
      "because netrc file /home/jo/.netrc was not used (mode 0644); not "
      "logging in\n"};
  EXPECT_EQ(pop3, credentialProblems(options, refusal));
  // Only the mode changes. The gateway has no user and no token login, so the refusal no longer
  // counts.
  options.mode = RunMode::Send;
  EXPECT_TRUE(credentialProblems(options, refusal).empty());
}

TEST(CredentialProblems, Pop3AndTokenLoginsNeedAUserTokenLoginsAToken) {
  struct Case {
    const char* name;
    RunMode mode;
    ServerUrl url;
    const char* expected;  // "" for no problem
  };
  // Covers both optional parts of the suggested URL: TLS turns pop3 into pop3s, and the mechanism
  // adds ";auth=oauthbearer".
  ServerUrl tls = server("pop", std::nullopt, std::nullopt);
  tls.isTls = true;
  tls.bearer = BearerMechanism::OAuthBearer;
  // The mechanism alone makes a user necessary here; the row for smtp without token login has the
  // same fields otherwise and expects no problem.
  ServerUrl gateway = server("mail", std::nullopt, std::nullopt);
  gateway.bearer = BearerMechanism::XOAuth2;
  // Differs from the "user without password" row only in its mechanism, which turns the missing
  // password into a missing token.
  ServerUrl noToken = server("pop", "jo", std::nullopt);
  noToken.bearer = BearerMechanism::XOAuth2;
  ServerUrl whole = server("pop", "jo", "ya29.t");
  whole.bearer = BearerMechanism::XOAuth2;
  const Case cases[] = {
      // Without a user, POP3 would send "USER " with nothing.
      {"no user, pop3", RunMode::Receive,
       server("pop", std::nullopt, std::nullopt),
       "kelpie: no user name is known for pop3 server pop; give one in the "
       "URL (pop3://USER@pop) or in ~/.netrc; not logging in\n"},
      {"no user, password only", RunMode::Query,
       server("pop", std::nullopt, "pw"),
       "kelpie: no user name is known for pop3 server pop; give one in the "
       "URL (pop3://USER@pop) or in ~/.netrc; not logging in\n"},
      {"user without password", RunMode::Receive,
       server("pop", "jo", std::nullopt), ""},
      {"no user, smtp without token login", RunMode::Send,
       server("mail", std::nullopt, std::nullopt), ""},
      {"no user, pop3s", RunMode::Receive, tls,
       "kelpie: no user name is known for pop3 server pop; give one in the "
       "URL (pop3s://USER;auth=oauthbearer@pop) or in ~/.netrc; not logging "
       "in\n"},
      {"no user, smtp", RunMode::Send, gateway,
       "kelpie: no user name is known for smtp gateway mail; give one in the "
       "URL (smtp://USER;auth=xoauth2@mail) or in ~/.netrc; not logging "
       "in\n"},
      {"no token", RunMode::Receive, noToken,
       "kelpie: no token is known for jo at pop; KELPIE_PASSWORD_COMMAND or "
       "~/.netrc gives it; not logging in\n"},
      {"both", RunMode::Receive, whole, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.mode = c.mode;
    // Keeps news servers out of the judgement, so that a message can come only from the one URL
    // set below.
    options.getNews = false;
    (c.mode == RunMode::Send ? options.smtp : options.pop3) = c.url;
    expectOneProblemOrNone(options, c.expected);
  }
}

}  // namespace

namespace {

TEST(PrintableOnOneLine, ReplacesLineBreaksAndNul) {
  // The s suffix carries the string past its NUL. All ten characters remain, with CR, LF and NUL
  // each turned into one "?".
  EXPECT_EQ("jo??STAT?x", printableOnOneLine("jo\r\nSTAT\0x"s));
  EXPECT_EQ("plain name", printableOnOneLine("plain name"));
}

}  // namespace
