/*
 * Checks name handling, option reading, complaints and the usage text, without starting the
 * program. Most tests build an argument list with words(), pass it to readReplyaddCommandLine and
 * compare the returned verdict, options and diagnostic. Repeated calls in one process work because
 * the reader keeps no state between them.
 */
#include "tools/replyadd/replyadd_options.h"

#include <gtest/gtest.h>

namespace {

// Puts the program name in front, since reading starts at args[1].
std::vector<std::string> words(std::initializer_list<const char*> list) {
  std::vector<std::string> out = {"replyadd"};
  for (const char* w : list) out.push_back(w);
  return out;
}

TEST(ReplyaddName, DropsDirectoryAndExtension) {
  EXPECT_EQ("replyadd", replyaddName("/usr/local/bin/replyadd"));
  // A backslash separates directories on every platform here, and the extension goes as well.
  EXPECT_EQ("replyadd", replyaddName("C:\\yarn\\bin\\replyadd.exe"));
  EXPECT_EQ("inews", replyaddName("./inews.exe"));
  EXPECT_EQ("sendmail", replyaddName("sendmail"));
}

TEST(ReplyaddCommandLine, ReadsOptionsByGetoptRules) {
  struct Case {
    std::vector<std::string> args;
    CommandLineVerdict verdict;
    bool news, verbose;
    const char* packet;
    const char* lock;
    const char* input;  // nullptr: standard input
  };
  const auto run = CommandLineVerdict::Run;
  // "-mv" groups two letters, "-r/a/reply.zip" has its argument attached and "-l" takes the next
  // word. A lone "-" is an operand, not an option. "file -m" has two operands because nothing
  // after the first operand is read as an option.
  const Case cases[] = {
      {words({}), run, true, false, "", "", nullptr},
      {words({"-m", "letter.txt"}), run, false, false, "", "", "letter.txt"},
      {words({"-mv"}), run, false, true, "", "", nullptr},
      {words({"-r/a/reply.zip", "-l", "/y/h.pag"}), run, true, false,
       "/a/reply.zip", "/y/h.pag", nullptr},
      {words({"-vr", "/a/r.zip", "f"}), run, true, true, "/a/r.zip", "", "f"},
      // -i ends the reading: later words and letters are ignored.
      {words({"-i", "-x", "y", "z"}), run, true, false, "", "", nullptr},
      {words({"-m", "-iv", "file"}), run, false, false, "", "", nullptr},
      // Options end at the first word that is none, and at "--".
      {words({"file", "-m"}), CommandLineVerdict::TooManyArgs, true, false, "",
       "", nullptr},
      {words({"--", "-m"}), run, true, false, "", "", "-m"},
      {words({"-"}), run, true, false, "", "", "-"},
      {words({"a", "b"}), CommandLineVerdict::TooManyArgs, true, false, "", "",
       nullptr},
      {words({"-?"}), CommandLineVerdict::Usage, true, false, "", "", nullptr},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ReplyaddCommandLine line = readReplyaddCommandLine(c.args, "replyadd");
    ASSERT_EQ(c.verdict, line.verdict);
    // Even the Usage row has no diagnostic, because "-?" is a known option.
    EXPECT_EQ("", line.diagnostic);
    // For the other verdicts the option columns are mere fillers and are not compared.
    if (c.verdict != run) continue;
    EXPECT_EQ(c.news, line.options.news);
    EXPECT_EQ(c.verbose, line.options.verbose);
    EXPECT_EQ(c.packet, line.options.replyPacket);
    EXPECT_EQ(c.lock, line.options.lockFile);
    EXPECT_EQ(c.input != nullptr, line.options.inputFile.has_value());
    if (c.input) {
      EXPECT_EQ(c.input, *line.options.inputFile);
    }
  }
}

TEST(ReplyaddCommandLine, ComplainsLikeGetopt) {
  struct Case {
    std::vector<std::string> args;
    const char* diagnostic;
  };
  // "-mq" is refused at its second letter although "m" is good. The colon in the option string is
  // a marker and no letter, so "-:" is invalid. In "-vl" the "l" ends the word and no word follows
  // to serve as its argument.
  const Case cases[] = {
      {words({"-x"}), "replyadd: invalid option -- 'x'\n"},
      {words({"-mq", "f"}), "replyadd: invalid option -- 'q'\n"},
      {words({"-:"}), "replyadd: invalid option -- ':'\n"},
      {words({"-r"}), "replyadd: option requires an argument -- 'r'\n"},
      {words({"-vl"}), "replyadd: option requires an argument -- 'l'\n"},
  };
  for (const Case& c : cases) {
    // Element 0 is the same in each row, so the word after it labels the case.
    SCOPED_TRACE(c.args[1]);
    ReplyaddCommandLine line = readReplyaddCommandLine(c.args, "replyadd");
    EXPECT_EQ(CommandLineVerdict::Usage, line.verdict);
    EXPECT_EQ(c.diagnostic, line.diagnostic);
  }
}

TEST(ReplyaddCommandLine, SubmissionNamesIgnoreTheCommandLine) {
  // Read as ordinary options, "-h" would already give the Usage verdict. The first word stays
  // "inews" in each round, which shows that the name parameter decides and not args[0].
  const std::vector<std::string> args = {"inews", "-h", "file", "-x", "more"};
  for (const char* name : {"inews", "INEWS", "sendmail", "SendMail"}) {
    SCOPED_TRACE(name);
    ReplyaddCommandLine line = readReplyaddCommandLine(args, name);
    EXPECT_EQ(CommandLineVerdict::Run, line.verdict);
    // Names beginning with "i" are the inews spellings and expect news; the sendmail ones expect
    // mail.
    EXPECT_EQ(name[0] == 'i' || name[0] == 'I', line.options.news);
    EXPECT_FALSE(line.options.verbose);
    EXPECT_FALSE(line.options.inputFile.has_value());
  }
  // The whole name must match, not just its beginning.
  EXPECT_FALSE(isSubmissionName("inews2"));
  EXPECT_FALSE(isSubmissionName("replyadd"));
}

TEST(ReplyaddUsage, IsTheFixedText) {
  // Compared character by character, so spacing and line breaks count; the short name "ra" shows
  // both places where the name is inserted.
  EXPECT_EQ(
      "\nra v0.10 (qz071196)\n\tcopy input into the yarn reply-packet "
      "(simulates inews)\n\n"
      "usage:  ra [OPTION] [<inputfile>]\n"
      "  -m        the input is a mail (default news)\n"
      "  -v        be verbose\n"
      "  -l<file>  specify lockfile, default %YARN%/history.pag\n"
      "  -r<file>  specify name of reply packet, default is to get it\n"
      "\t    from %HOME%/yarn/config\n"
      "  -i        ignore remainder of command line\n"
      "if <inputfile> is omitted stdin will be used\n",
      replyaddUsage("ra"));
}

}  // namespace
