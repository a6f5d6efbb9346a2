#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads a command line given as words after "kelpie" with HOME=/home/u.
std::optional<CommandLineError> read(std::vector<std::string> words,
                                     RunOptions* options,
                                     CommandLineEnvironment env = {
                                         "/home/u", std::nullopt}) {
  words.insert(words.begin(), "/usr/bin/kelpie");
  return readCommandLine(words, env, options);
}

// head + count times c + tail. (Built with append: GCC 12 warns falsely
// about "literal" + std::string(count, c).)
std::string padded(const char* head, std::size_t count, char c,
                   const char* tail = "") {
  std::string out(head);
  out.append(count, c);
  out.append(tail);
  return out;
}

std::string text(const std::optional<std::string>& value) {
  return value ? *value : "<none>";
}

TEST(ReadCommandLine, AppliesEachOption) {
  struct Case {
    std::vector<std::string> words;
    const char* field;
    std::string expected;
  };
  const auto field = [](const RunOptions& o, std::string_view name) {
    if (name == "mode") return std::to_string(static_cast<int>(o.mode));
    if (name == "getMail") return std::to_string(o.getMail);
    if (name == "getNews") return std::to_string(o.getNews);
    if (name == "summary") return std::to_string(o.summary);
    if (name == "readOnly") return std::to_string(o.readOnly);
    if (name == "forceDelete") return std::to_string(o.forceDelete);
    if (name == "pipelining")
      return std::to_string(o.pipelining) + "/" +
             std::to_string(o.compressOverTls);
    if (name == "useApop") return std::to_string(o.useApop);
    if (name == "processXref") return std::to_string(o.processXref);
    if (name == "addNewGroups") return std::to_string(o.addNewGroups);
    if (name == "catchUpKeep") return std::to_string(o.catchUpKeep);
    if (name == "maxPacketBytes") return std::to_string(o.maxPacketBytes);
    if (name == "strategy") return std::to_string(o.strategy);
    if (name == "threads") return std::to_string(o.threads);
    if (name == "throughputLimit") return std::to_string(o.throughputLimit);
    if (name == "recipientSuffix") return text(o.recipientSuffix);
    if (name == "statusMail") return std::to_string(o.statusMail);
    if (name == "home") return o.homeDirectory;
    if (name == "newsrc") return o.newsrcPath;
    if (name == "score")
      return o.scorePath + "/" + std::to_string(o.scorePathGiven);
    return std::string("?");
  };
  const Case cases[] = {
      // Defaults, with one URL so that the line is not empty.
      {{"pop3://h"}, "mode", "0"},
      {{"pop3://h"}, "threads", "4"},
      {{"pop3://h"}, "catchUpKeep", "10"},
      {{"pop3://h"}, "newsrc", "/home/u/newsrc"},
      {{"pop3://h"}, "score", "/home/u/score/0"},
      {{"pop3://h"}, "recipientSuffix", "<none>"},
      // Switches.
      {{"-a"}, "addNewGroups", "1"},
      {{"-D"}, "forceDelete", "1"},
      {{"pop3://h"}, "pipelining", "0/0"},
      {{"-P"}, "pipelining", "1/0"},
      {{"-PP"}, "pipelining", "1/1"},  // twice: compression also over TLS
      {{"-P", "-m", "-P"}, "pipelining", "1/1"},
      {{"-M"}, "statusMail", "1"},
      {{"-m"}, "getMail", "0"},
      {{"-n"}, "getNews", "0"},
      {{"-r"}, "readOnly", "1"},
      {{"-x"}, "processXref", "0"},
      {{"-Y"}, "useApop", "0"},
      {{"-u"}, "summary", "1"},
      // Modes: the last one wins.
      {{"-s"}, "mode", "1"},
      {{"-Q"}, "mode", "3"},
      {{"-c"}, "mode", "2"},
      {{"-s", "-Q"}, "mode", "3"},
      {{"-Q", "-c", "-s"}, "mode", "1"},
      // -c with an attached number only.
      {{"-c"}, "catchUpKeep", "10"},
      {{"-c7"}, "catchUpKeep", "7"},
      {{"-c-3"}, "catchUpKeep", "0"},
      {{"-c0"}, "catchUpKeep", "0"},
      {{"-cx"}, "catchUpKeep", "0"},
      {{"-mc5"}, "catchUpKeep", "5"},
      // Numbers read like atol.
      {{"-k", "50"}, "maxPacketBytes", "50000"},
      {{"-k50"}, "maxPacketBytes", "50000"},
      {{"-k", "12abc"}, "maxPacketBytes", "12000"},
      // The product is clamped, never wrapped: a limit too large to hold
      // is the largest one, a negative one is none.
      {{"-k", "18446744073709551"}, "maxPacketBytes", "18446744073709551000"},
      {{"-k", "18446744073709552"}, "maxPacketBytes", "18446744073709551615"},
      {{"-k", "99999999999999999999999"},
       "maxPacketBytes",
       "18446744073709551615"},
      {{"-k", "-5"}, "maxPacketBytes", "0"},
      {{"-k", "-99999999999999999999999"}, "maxPacketBytes", "0"},
      {{"-k", "0"}, "maxPacketBytes", "0"},
      {{"-S", "0"}, "strategy", "0"},
      {{"-S", "7"}, "strategy", "7"},  // no range check
      {{"-S", " -2"}, "strategy", "-2"},
      {{"-T", "-1000"}, "throughputLimit", "-1000"},
      {{"-T1500"}, "throughputLimit", "1500"},
      {{"-T", "x"}, "throughputLimit", "0"},
      {{"-t", "1"}, "threads", "1"},
      {{"-t", "20"}, "threads", "20"},
      {{"-t20"}, "threads", "20"},
      {{"-E", ".uucp"}, "recipientSuffix", ".uucp"},
      {{"-E", ""}, "recipientSuffix", ""},
      // Option order: -u and -n.
      {{"-u", "-n"}, "getNews", "0"},
      {{"-u", "-n"}, "summary", "1"},
      {{"-n", "-u"}, "getNews", "1"},
      // Option order: -h recomputes both paths at once.
      {{"-h", "/d", "-K", "/k"}, "score", "/k/1"},
      {{"-h", "/d", "-K", "/k"}, "newsrc", "/d/newsrc"},
      {{"-K", "/k", "-h", "/d"}, "score", "/d/score/1"},
      {{"-N", "/n", "-h", "/d"}, "newsrc", "/d/newsrc"},
      {{"-h", "/d", "-N", "/n"}, "newsrc", "/n"},
      {{"-h/d"}, "home", "/d"},
      // Grouped letters, and an argument in the same group.
      {{"-mr"}, "getMail", "0"},
      {{"-mr"}, "readOnly", "1"},
      {{"-mt3"}, "threads", "3"},
      {{"-mt", "3"}, "threads", "3"},
      {{"-Mh", "/d"}, "home", "/d"},
      // An option argument may look like an option.
      {{"-N", "-r"}, "newsrc", "-r"},
      {{"-N", "-r"}, "readOnly", "0"},
      // "--" ends the options.
      {{"-m", "--", "pop3://h"}, "getMail", "0"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& w : c.words) trace += w + " ";
    SCOPED_TRACE(trace + c.field);
    RunOptions options;
    const auto error = read(c.words, &options);
    ASSERT_FALSE(error.has_value()) << text(error->message);
    EXPECT_EQ(c.expected, field(options, c.field));
  }
}

TEST(ReadCommandLine, RefusesBadLines) {
  struct Case {
    std::vector<std::string> words;
    std::string diagnostic;
    std::string message;  // "<none>" for the bare usage text
  };
  const Case cases[] = {
      {{}, "", "This version requires at least one command line argument!"},
      {{"-t", "0"}, "", "ill num of threads 0"},
      {{"-t", "21"}, "", "ill num of threads 21"},
      {{"-t", "x"}, "", "ill num of threads x"},
      {{"-t", "99999999999999999999"},
       "",
       "ill num of threads 99999999999999999999"},
      {{"-?"}, "", "<none>"},
      {{"-i"}, "", "<none>"},
      {{"-z"}, "kelpie: invalid option -- 'z'\n", "<none>"},
      {{"-:"}, "kelpie: invalid option -- ':'\n", "<none>"},
      {{"-mq"}, "kelpie: invalid option -- 'q'\n", "<none>"},
      {{"-t"}, "kelpie: option requires an argument -- 't'\n", "<none>"},
      {{"-m", "-E"}, "kelpie: option requires an argument -- 'E'\n", "<none>"},
      // Not a URL.
      {{"host"}, "", "ill URL host"},
      {{"http://host"}, "", "ill URL http://host"},
      {{"pop3:/host"}, "", "ill URL pop3:/host"},
      {{"-"}, "", "ill URL -"},
      // -c takes only an attached number: a separate one is a URL.
      {{"-c", "5"}, "", "ill URL 5"},
      // An option after a URL is taken for a URL.
      {{"pop3://h", "-m"}, "", "ill URL -m"},
      {{"nntp://a", "--"}, "", "ill URL --"},
      // Too many nntp:// destinations: 1 except in send mode, 4 there.
      {{"nntp://a", "nntp://b"}, "", "too many nntp:// destinations"},
      {{"-c", "nntp://a", "nntp://b"}, "", "too many nntp:// destinations"},
      {{"-s", "nntp://a", "nntp://b", "nntp://c", "nntp://d", "nntp://e"},
       "",
       "too many nntp:// destinations"},
      // Limits of URL parts and paths.
      {{padded("pop3://", 512, 'h')}, "", padded("ill URL pop3://", 512, 'h')},
      // The password shows as in the status log, also in an ill URL.
      {{padded("pop3://jo:Secret1@", 600, 'h')},
       "",
       padded("ill URL pop3://jo:*@", 600, 'h')},
      {{"imap://jo:Secret1@host"}, "", "ill URL imap://jo:*@host"},
      {{"-N", padded("/", 259, 'n')}, "", padded("ill path /", 259, 'n')},
      {{"-h", std::string(253, 'd')},
       "",
       padded("ill path ", 253, 'd', "/newsrc")},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& w : c.words) trace += w + " ";
    SCOPED_TRACE(trace);
    RunOptions options;
    const auto error = read(c.words, &options);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(c.diagnostic, error->diagnostic);
    EXPECT_EQ(c.message, text(error->message));
  }
}

TEST(ReadCommandLine, AcceptsLimitsExactly) {
  RunOptions options;
  EXPECT_FALSE(read({padded("pop3://", 511, 'h')}, &options));
  EXPECT_EQ(511u, options.pop3.host->size());
  EXPECT_FALSE(read({"-N", std::string(259, 'n'), "-m"}, &options));
  EXPECT_FALSE(
      read({"-s", "nntp://a", "nntp://b", "nntp://c", "nntp://d"}, &options));
  EXPECT_EQ(4, options.nntpCount);
  EXPECT_EQ("d", *options.nntp[3].host);
}

TEST(ReadCommandLine, SortsUrlsByScheme) {
  RunOptions options;
  ASSERT_FALSE(read({"-s", "SMTP://mail.example:25", "Pop3://u:p@pop",
                     "nntp://news1", "NNTP://news2:1119"},
                    &options));
  EXPECT_EQ("mail.example", text(options.smtp.host));
  EXPECT_EQ(25, options.smtp.port);
  EXPECT_EQ("pop", text(options.pop3.host));
  EXPECT_EQ("u", text(options.pop3.user));
  EXPECT_EQ("p", text(options.pop3.password));
  EXPECT_EQ(2, options.nntpCount);
  EXPECT_EQ("news1", text(options.nntp[0].host));
  EXPECT_EQ(-1, options.nntp[0].port);
  EXPECT_EQ("news2", text(options.nntp[1].host));
  EXPECT_EQ(1119, options.nntp[1].port);
}

TEST(ReadCommandLine, TlsSchemesAreTheSameDestinationsWithTls) {
  RunOptions options;
  ASSERT_FALSE(read({"-s", "SMTPS://u:p@mail:465", "pop3s://pop",
                     "Nntps://news1", "nntp://news2"},
                    &options));
  EXPECT_EQ("mail", text(options.smtp.host));
  EXPECT_EQ("p", text(options.smtp.password));
  EXPECT_EQ(465, options.smtp.port);
  EXPECT_TRUE(options.smtp.isTls);
  EXPECT_EQ("pop", text(options.pop3.host));
  EXPECT_EQ(-1, options.pop3.port);
  EXPECT_TRUE(options.pop3.isTls);
  ASSERT_EQ(2, options.nntpCount);  // an nntps URL is an nntp destination
  EXPECT_TRUE(options.nntp[0].isTls);
  EXPECT_FALSE(options.nntp[1].isTls);

  // The last URL of a kind says whether TLS is used; in receive mode a
  // second nntp destination is one too many, whatever its scheme.
  ASSERT_FALSE(read({"pop3s://u@one", "pop3://two"}, &options));
  EXPECT_FALSE(options.pop3.isTls);
  EXPECT_EQ("u", text(options.pop3.user));
  std::optional<CommandLineError> error =
      read({"nntp://a", "nntps://b"}, &options);
  ASSERT_TRUE(error);
  EXPECT_EQ("too many nntp:// destinations", text(error->message));
  for (const char* word : {"pop3s:/x", "imaps://x", "pop3ss://x"}) {
    error = read({word}, &options);
    ASSERT_TRUE(error) << word;
    EXPECT_EQ(std::string("ill URL ") + word, text(error->message));
  }
}

TEST(ReadCommandLine, StartTlsIsANewsSchemeOfItsOwn) {
  RunOptions options;
  ASSERT_FALSE(read({"-s", "nntp+starttls://u:p@news1:119",
                     "NNTP+StartTLS://news2", "nntp://news3"},
                    &options));
  ASSERT_EQ(3, options.nntpCount);
  EXPECT_EQ("news1", text(options.nntp[0].host));
  EXPECT_EQ(119, options.nntp[0].port);
  EXPECT_EQ("p", text(options.nntp[0].password));
  EXPECT_TRUE(options.nntp[0].isStartTls);
  EXPECT_FALSE(options.nntp[0].isTls);
  EXPECT_EQ("news2", text(options.nntp[1].host));
  EXPECT_TRUE(options.nntp[1].isStartTls);
  EXPECT_FALSE(options.nntp[2].isStartTls);
  for (const char* word :
       {"pop3+starttls://pop", "smtp+starttls://mail", "nntp+tls://news"}) {
    const std::optional<CommandLineError> error = read({word}, &options);
    ASSERT_TRUE(error) << word;
    EXPECT_EQ(std::string("ill URL ") + word, text(error->message));
  }
}

TEST(MaskedPassword, ShowsOneStarWhateverTheLength) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"pop3://jo:secret@host:110", "pop3://jo:*@host:110"},
      {"NNTPS://jo:a%40b:c@news", "NNTPS://jo:*@news"},
      {"smtp://jo:pw@x@y", "smtp://jo:*@x@y"},  // split at the first "@"
      {"pop3://jo:p@host", "pop3://jo:*@host"},
      {"pop3://jo@host", "pop3://jo@host"},
      {"pop3://jo:@host", "pop3://jo:@host"},  // no password part
      {"pop3://:pw@host", "pop3://:pw@host"},  // user part without a user
      {"nntp://host:119", "nntp://host:119"},
      {"jo:secret@news:119", "jo:*@news:119"},  // an NNTPSERVER value
      {"news", "news"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.masked, maskedPassword(c.text));
  }
}

TEST(HideUrlPasswords, MovesTheWordsTogetherSoNoGapShows) {
  // A process's arguments: one block of NUL-ended words.
  const std::string words[] = {"kelpie", "-n", "pop3://jo:Secret123@host",
                               "nntp://news", "smtp://a:bb@c"};
  std::string block;
  for (const std::string& word : words) block += word + '\0';
  std::vector<char*> argv;
  for (std::size_t at = 0; at < block.size(); at += std::strlen(&block[at]) + 1)
    argv.push_back(&block[at]);
  hideUrlPasswords(static_cast<int>(argv.size()), argv.data(), 2);
  EXPECT_EQ("kelpie", std::string(argv[0]));
  EXPECT_EQ("-n", std::string(argv[1]));
  EXPECT_EQ("pop3://jo:*@host", std::string(argv[2]));
  EXPECT_EQ("nntp://news", std::string(argv[3]));
  EXPECT_EQ("smtp://a:*@c", std::string(argv[4]));
  const std::string expected =
      std::string("kelpie\0-n\0pop3://jo:*@host\0nntp://news\0smtp://a:*@c\0",
                  52) +
      std::string(9, '\0');
  EXPECT_EQ(expected, block);

  // Words that lie apart are masked each in its place.
  std::string one = "pop3://jo:Secret@h";
  std::string two = "x";
  char* apart[] = {one.data(), two.data()};
  hideUrlPasswords(2, apart, 0);
  EXPECT_EQ(std::string("pop3://jo:*@h\0\0\0\0\0", 18), one);
  EXPECT_EQ("x", std::string(apart[1]));
}

TEST(ReadCommandLine, RepeatedUrlReplacesOnlyTheGivenParts) {
  RunOptions options;
  ASSERT_FALSE(read({"pop3://u:p@one:1110", "pop3://two"}, &options));
  EXPECT_EQ("two", text(options.pop3.host));
  EXPECT_EQ("u", text(options.pop3.user));
  EXPECT_EQ("p", text(options.pop3.password));
  EXPECT_EQ(1110, options.pop3.port);
  // A surviving part is not decoded a second time.
  ASSERT_FALSE(read({"smtp://a%2541:x@one", "smtp://v@two"}, &options));
  EXPECT_EQ("v", text(options.smtp.user));
  EXPECT_EQ("x", text(options.smtp.password));
  ASSERT_FALSE(read({"smtp://u:a%2541@one", "smtp://two"}, &options));
  EXPECT_EQ("a%41", text(options.smtp.password));
}

TEST(ReadCommandLine, UsesNntpServerOnlyWithoutNntpUrl) {
  const CommandLineEnvironment env{"/h", "user:pw@news.example:1119"};
  RunOptions options;
  ASSERT_FALSE(read({"-m"}, &options, env));
  EXPECT_EQ(1, options.nntpCount);
  EXPECT_EQ("news.example", text(options.nntp[0].host));
  EXPECT_EQ("user", text(options.nntp[0].user));
  EXPECT_EQ("pw", text(options.nntp[0].password));
  EXPECT_EQ(1119, options.nntp[0].port);

  // A command-line URL replaces it completely, and the one-server limit
  // still allows that URL.
  ASSERT_FALSE(read({"nntp://other"}, &options, env));
  EXPECT_EQ(1, options.nntpCount);
  EXPECT_EQ("other", text(options.nntp[0].host));
  EXPECT_EQ("<none>", text(options.nntp[0].user));
  EXPECT_EQ("<none>", text(options.nntp[0].password));
  EXPECT_EQ(-1, options.nntp[0].port);

  ASSERT_FALSE(read({"-m"}, &options, {"/h", std::nullopt}));
  EXPECT_EQ(0, options.nntpCount);
}

TEST(ReadCommandLine, RefusesIllNntpServerOnlyWhenItIsUsed) {
  const CommandLineEnvironment env{"/h", padded("", 512, 'n')};
  RunOptions options;
  const auto error = read({"-m"}, &options, env);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(padded("ill NNTPSERVER value ", 512, 'n'), text(error->message));

  // An nntp:// URL replaces the variable, so its value does not matter.
  ASSERT_FALSE(read({"nntp://news"}, &options, env));
  EXPECT_EQ(1, options.nntpCount);
  EXPECT_EQ("news", text(options.nntp[0].host));
}

TEST(ReadCommandLine, TakesHomeOrDot) {
  RunOptions options;
  ASSERT_FALSE(read({"-m"}, &options, {std::nullopt, std::nullopt}));
  EXPECT_EQ(".", options.homeDirectory);
  EXPECT_EQ("./newsrc", options.newsrcPath);
  EXPECT_EQ("./score", options.scorePath);
}

TEST(ReadCommandLine, NamesProgramAfterLastSlash) {
  struct Case {
    const char* argv0;
    const char* name;
  };
  const Case cases[] = {
      {"kelpie", "kelpie"},
      {"./build/bin/kelpie", "kelpie"},
      {"c:\\tools\\kelpie.exe", "kelpie.exe"},  // the extension stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    RunOptions options;
    ASSERT_FALSE(readCommandLine({c.argv0, "-m"}, {}, &options));
    EXPECT_EQ(c.name, options.programName);
  }
}

TEST(ParseServerUrl, SplitsAndDecodes) {
  struct Case {
    const char* text;
    const char* host;
    const char* user;
    const char* password;
    int port;
  };
  const Case cases[] = {
      {"host", "host", "<none>", "<none>", -1},
      {"user:pass@pop.example:1110", "pop.example", "user", "pass", 1110},
      {"user@host", "host", "user", "<none>", -1},
      // Encoded separators.
      {"us%40er:pa%3Ass@host", "host", "us@er", "pa:ss", -1},
      {"us%40er:pa%3ass@host", "host", "us@er", "pa:ss", -1},
      {"a+b:c+d@h+i", "h i", "a b", "c d", -1},
      // Split at the first at sign and the first colon.
      {"a@b@c", "b@c", "a", "<none>", -1},
      {"u:p:q@h:1:2", "h", "u", "p:q", 1},
      // A separator needs a character on either side.
      {"@host", "@host", "<none>", "<none>", -1},
      {"user@", "user@", "<none>", "<none>", -1},
      {":p@host", "host", ":p", "<none>", -1},
      {"u:@host", "host", "u:", "<none>", -1},
      {"host:", "host:", "<none>", "<none>", -1},
      {":119", ":119", "<none>", "<none>", -1},
      // A port that reads as 0 leaves the port alone.
      {"host:0", "host", "<none>", "<none>", -1},
      {"host:news", "host", "<none>", "<none>", -1},
      {"host:119x", "host", "<none>", "<none>", 119},
      {"host:-5", "host", "<none>", "<none>", -5},
      {"", "", "<none>", "<none>", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerUrl url;
    ASSERT_TRUE(parseServerUrl(c.text, &url));
    EXPECT_EQ(c.host, text(url.host));
    EXPECT_EQ(c.user, text(url.user));
    EXPECT_EQ(c.password, text(url.password));
    EXPECT_EQ(c.port, url.port);
  }
}

TEST(ParseServerUrl, TakesTheLoginMechanismOffTheUser) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    std::optional<BearerMechanism> bearer;
  };
  const Case cases[] = {
      {"jo;auth=xoauth2@pop", "jo", "<none>", BearerMechanism::XOAuth2},
      {"jo;AUTH=OAuthBearer@pop", "jo", "<none>", BearerMechanism::OAuthBearer},
      {"jo;auth=xoauth2:tok@pop", "jo", "tok", BearerMechanism::XOAuth2},
      {"j%40o;auth=%78oauth2@pop", "j@o", "<none>", BearerMechanism::XOAuth2},
      // No user before it: the netrc may give one.
      {";auth=oauthbearer@pop", "<none>", "<none>",
       BearerMechanism::OAuthBearer},
      // "*" is any mechanism: the usual login.
      {"jo;auth=*@pop", "jo", "<none>", std::nullopt},
      // An encoded ";" is part of the user.
      {"jo%3Bauth=xoauth2@pop", "jo;auth=xoauth2", "<none>", std::nullopt},
      // In the password it is the password's.
      {"jo:t;auth=xoauth2@pop", "jo", "t;auth=xoauth2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerUrl url;
    ASSERT_TRUE(parseServerUrl(c.text, &url));
    EXPECT_EQ("pop", text(url.host));
    EXPECT_EQ(c.user, text(url.user));
    EXPECT_EQ(c.password, text(url.password));
    EXPECT_EQ(c.bearer, url.bearer);
  }
  ServerUrl url;
  for (const char* ill : {"jo;auth=plain@pop", "jo;auth=@pop",
                          "jo;auth=xoauth2x@pop", "jo;auth=+apop@pop"}) {
    SCOPED_TRACE(ill);
    EXPECT_FALSE(parseServerUrl(ill, &url));
  }
}

TEST(ReadCommandLine, TakesTokenLoginsForMailOnly) {
  RunOptions options;
  ASSERT_FALSE(read({"-s", "smtps://jo;auth=oauthbearer@mail",
                     "pop3s://jo;auth=xoauth2:tok@pop"},
                    &options));
  EXPECT_EQ(BearerMechanism::OAuthBearer, options.smtp.bearer);
  EXPECT_EQ(BearerMechanism::XOAuth2, options.pop3.bearer);
  EXPECT_EQ("tok", text(options.pop3.password));
  EXPECT_FALSE(read({"pop3://jo;auth=xoauth2@a", "pop3://jo@b"}, &options));
  EXPECT_EQ(BearerMechanism::XOAuth2, options.pop3.bearer);  // not given again

  // News servers log in with AUTHINFO only; the token stays unshown.
  std::optional<CommandLineError> error =
      read({"nntp://jo;auth=xoauth2:tok@news"}, &options);
  ASSERT_TRUE(error);
  EXPECT_EQ("ill URL nntp://jo;auth=xoauth2:*@news", text(error->message));
  error = read({"pop3://jo;auth=plain@pop"}, &options);
  ASSERT_TRUE(error);
  EXPECT_EQ("ill URL pop3://jo;auth=plain@pop", text(error->message));
  error = read({"-m"}, &options, {"/home/u", "jo;auth=xoauth2:tok@news"});
  ASSERT_TRUE(error);
  EXPECT_EQ("ill NNTPSERVER value jo;auth=xoauth2:*@news",
            text(error->message));
}

TEST(ParseServerUrl, RefusesOverlongPartsAndKeepsUrl) {
  ServerUrl url;
  ASSERT_TRUE(parseServerUrl("u:p@h:7", &url));
  EXPECT_FALSE(parseServerUrl(padded("", 512, 'u', "@h"), &url));
  EXPECT_FALSE(parseServerUrl(padded("u@", 512, 'h'), &url));
  EXPECT_EQ("h", text(url.host));
  EXPECT_EQ("u", text(url.user));
  EXPECT_EQ(7, url.port);
  EXPECT_TRUE(
      parseServerUrl(padded("", 511, 'u', "@") + std::string(511, 'h'), &url));
}

TEST(DecodeUrlPart, DecodesPlusAndPercent) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a+b", "a b"},
      {"%41%62", "Ab"},
      {"%7e%7E", "~~"},
      {"%00x", "00x"},  // a zero byte is never made: "%"
                        // dropped
      {"%zz", "zz"},
      {"%4", "4"},
      {"%", ""},
      {"ab%", "ab"},
      {"%%41", "%41"},  // the character after a dropped "%"
                        // is taken as is
      {"%+", "+"},
      {"%2B", "+"},
      {"%ff", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, decodeUrlPart(c.in));
  }
}

TEST(ReadNumber, ReadsLikeAtol) {
  struct Case {
    const char* text;
    long value;
  };
  const Case cases[] = {
      {"42", 42},
      {"  42", 42},
      {"\t-7", -7},
      {"+8", 8},
      {"12ab", 12},
      {"ab", 0},
      {"", 0},
      {"- 3", 0},
      {"0x10", 0},
      {"99999999999999999999", LONG_MAX},
      {"-99999999999999999999", LONG_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, readNumber(c.text));
  }
}

TEST(UsageText, StartsWithMessageAndBlankLine) {
  const std::string text = usageText(std::string("ill URL x"));
  EXPECT_EQ(0u, text.find("ill URL x\n\nKelpie v1.2.9.29Beta [95/NT] "
                          "(qz080798)\ntask:  transfer POP3 mail and NNTP "
                          "news to SOUP\nusage: "));
  EXPECT_NE(std::string::npos,
            text.find("  -t n     Number of threads [1..20, standard: 4]\n"));
  EXPECT_EQ(0u, usageText(std::nullopt).find("Kelpie v1.2.9.29Beta"));
}

}  // namespace
