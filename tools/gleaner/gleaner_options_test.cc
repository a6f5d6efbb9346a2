/*
 * Checks the command-line reader against a table of word lists, and the usage text as a whole.
 * Both tests set the program name to a path and expect only its last component in the messages.
 */
#include "tools/gleaner/gleaner_options.h"

#include "base/program.h"
#include "gtest/gtest.h"

namespace {

TEST(GleanerCommandLine, ReadsOptionsAndThreeArguments) {
  setProgramName("/usr/bin/gleaner");
  // The three flags are compared in usage rows too, because options read before the fault keep
  // their effect: "-qz" expects isQuiet true beside the diagnostic for z.
  struct Case {
    std::vector<std::string> args;
    bool showUsage;
    const char* diagnostic;
    const char* message;
    bool scanHeader, scanBody, isQuiet;
  };
  // In the "--" row the marker ends the options, so "-x" is taken as the regular expression and
  // not as a bad letter.
  const Case cases[] = {
      {{"gleaner", "Linux", "linux", "LINUX"},
       false,
       "",
       "",
       true,
       true,
       false},
      {{"gleaner", "-q", "-b", "x", "a", "P"},
       false,
       "",
       "",
       false,
       true,
       true},
      {{"gleaner", "-bh", "x", "a", "P"}, false, "", "", true, false, false},
      {{"gleaner", "-hb", "x", "a", "P"}, false, "", "", false, true, false},
      {{"gleaner", "--", "-x", "a", "P"}, false, "", "", true, true, false},
      // The first word that is no option ends the options.
      {{"gleaner", "x", "a", "P", "-q"},
       true,
       "",
       "gleaner: not enough parameters 1 5\n",
       true,
       true,
       false},
      {{"gleaner", "-q", "x"},
       true,
       "",
       "gleaner: not enough parameters 2 3\n",
       true,
       true,
       true},
      {{"gleaner"},
       true,
       "",
       "gleaner: not enough parameters 1 1\n",
       true,
       true,
       false},
      {{"gleaner", "-?", "x", "a", "P"}, true, "", "", true, true, false},
      {{"gleaner", "-qz", "x", "a", "P"},
       true,
       "gleaner: invalid option -- 'z'\n",
       "",
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const GleanerCommandLine r = readGleanerCommandLine(c.args);
    EXPECT_EQ(c.showUsage, r.showUsage);
    EXPECT_EQ(c.diagnostic, r.diagnostic);
    EXPECT_EQ(c.message, r.message);
    EXPECT_EQ(c.scanHeader, r.options.scanHeader);
    EXPECT_EQ(c.scanBody, r.options.scanBody);
    EXPECT_EQ(c.isQuiet, r.options.isQuiet);
    // Operands are counted from the end because the number of options before them varies. Usage
    // rows must stay out: they leave the strings empty, and for {"gleaner"} the unsigned size() -
    // 3 would wrap around.
    if (!c.showUsage) {
      EXPECT_EQ(c.args[c.args.size() - 3], r.options.regexp);
      EXPECT_EQ(c.args[c.args.size() - 2], r.options.areaName);
      EXPECT_EQ(c.args.back(), r.options.outputPrefix);
    }
  }
}

TEST(GleanerCommandLine, UsageTextNamesTheProgram) {
  setProgramName("./bin/gleaner");
  EXPECT_EQ(
      "\ngleaner v0.26 (qz190197)\n\tgenerate mail file from news according to "
      "<regexp>\n\n"
      "usage:  gleaner [OPTION] <regexp> <groupname> <outputfile>\n"
      "  -b   scan article body only (subject is part of body)\n"
      "  -h   scan article header\n"
      "  -q   be (almost) quiet\n",
      gleanerUsageText());
}

}  // namespace
