#include "base/option_scanner.h"

#include <gtest/gtest.h>

namespace {

// Scans args with "ab:c::" and writes what each step gave: "a", "b=x",
// "c", "c=5", "end@N" (N the operand index) or the diagnostic.
std::string scan(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  OptionScanner scanner(args, "ab:c::?", "prog");
  std::string out;
  for (;;) {
    switch (scanner.next()) {
      case OptionScanner::Step::Option:
        out += scanner.letter();
        if (scanner.argument()) out += "=" + *scanner.argument();
        out += " ";
        break;
      case OptionScanner::Step::End:
        out += "end@" + std::to_string(scanner.operandIndex());
        // Once over, the options stay over.
        EXPECT_EQ(OptionScanner::Step::End, scanner.next());
        return out;
      case OptionScanner::Step::Error:
        return out + scanner.diagnostic();
    }
  }
}

TEST(OptionScanner, ReadsAsGetoptWithoutPermutation) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "end@1"},
      {{"-a", "file"}, "a end@2"},
      {{"-aa", "-?"}, "a a ? end@3"},
      {{"-bx", "-b", "y"}, "b=x b=y end@4"},
      {{"-abx"}, "a b=x end@2"},
      {{"-b", "-a"}, "b=-a end@3"},  // a required argument takes any word
      {{"-c5", "-c", "6"}, "c=5 c end@3"},  // optional: attached only
      {{"file", "-a"}, "end@1"},            // no permutation
      {{"-", "-a"}, "end@1"},               // a lone "-" is an operand
      {{"--", "-a"}, "end@2"},  // "--" is taken, what follows is not
      {{"-a", "--"}, "a end@3"},
      {{"-z"}, "prog: invalid option -- 'z'\n"},
      {{"-a:"}, "a prog: invalid option -- ':'\n"},
      {{"-ab"}, "a prog: option requires an argument -- 'b'\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.args) line += word + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(c.expected, scan(c.args));
  }
}

}  // namespace
