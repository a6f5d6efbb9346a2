#include "score/pattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/thread.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* subject;
  bool isMatch;
  std::size_t start;  // of the match, when isMatch
  std::size_t end;
};

void checkMatches(const MatchCase* cases, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const MatchCase& c = cases[i];
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' subject '" +
                 c.subject + "'");
    const char* reason = "unset";
    std::unique_ptr<Pattern> pattern = Pattern::compile(c.pattern, &reason);
    ASSERT_NE(nullptr, pattern) << reason;
    EXPECT_EQ(nullptr, reason);
    SCOPED_TRACE("translated '" + pattern->translation() + "'");
    MatchSpan span;
    ASSERT_EQ(c.isMatch, pattern->search(c.subject, &span));
    if (!c.isMatch) continue;
    EXPECT_EQ(c.start, span.start);
    EXPECT_EQ(c.end, span.end);
  }
}

TEST(PatternSearch, OrdinaryCharactersDotAndAnchors) {
  const MatchCase cases[] = {
      // Literal text is found anywhere; the first occurrence wins.
      {"comp.os", "comp.os.linux", true, 0, 7},
      {"os", "comp.os.os", true, 5, 7},
      {"linux", "comp.os.linux", true, 8, 13},
      {"x", "comp.os", false, 0, 0},
      {"Foo", "foo", false, 0, 0},  // case-sensitive: callers lower-case
      // The dot matches any one character, a blank or a high byte as well.
      {"comp.os", "compxos", true, 0, 7},
      {"a.c", "a c", true, 0, 3},
      {"a.c", "a\351c", true, 0, 3},
      {"a.c", "ac", false, 0, 0},
      // "^" holds at the start of the subject only, wherever it stands.
      {"^re", "re: x", true, 0, 2},
      {"^re", "are", false, 0, 0},
      {"^ re", " re: x", true, 0, 3},
      {"a^b", "a^b", false, 0, 0},
      {"a^b", "ab", false, 0, 0},
      {"x|^a", "ba", false, 0, 0},
      {"x|^a", "ab", true, 0, 1},
      // "$" holds at the end of the subject only.
      {"x$", "abx", true, 2, 3},
      {"x$", "xab", false, 0, 0},
      {"a$b", "a$b", false, 0, 0},
      {"$", "abc", true, 3, 3},
      {"^$", "", true, 0, 0},
      {"^$", "a", false, 0, 0},
      // A newline in the subject is an ordinary character to both anchors.
      {"a$", "a\nb", false, 0, 0},
      {"^b", "a\nb", false, 0, 0},
      // The empty pattern matches at the start.
      {"", "abc", true, 0, 0},
      // Braces are ordinary characters: there are no counted repetitions.
      {"a{2}", "aa", false, 0, 0},
      {"a{2}", "xa{2}", true, 1, 5},
      {"}", "}", true, 0, 1},
      {"]", "a]", true, 1, 2},
      {"-", "a-b", true, 1, 2},
  };
  checkMatches(cases, std::size(cases));
}

TEST(PatternSearch, RepetitionIsGreedyAndAppliesToOneAtom) {
  const MatchCase cases[] = {
      // In a run of characters the operator takes the last one only.
      {"ab*", "abbbc", true, 0, 4},
      {"ab*", "ac", true, 0, 1},
      {"ab+", "ac", false, 0, 0},
      {"ab+", "abbc", true, 0, 3},
      {"ab?c", "ac", true, 0, 2},
      {"ab?c", "abc", true, 0, 3},
      {"ab?c", "abbc", false, 0, 0},
      {"abc*", "abab", true, 0, 2},
      // Repetitions take what they can and give it back one at a time.
      {"a.*b", "axxbxxb", true, 0, 7},
      {"a.*b", "axxbxx", true, 0, 4},
      {"x*", "aaa", true, 0, 0},  // the empty match at the first position
      {"a*", "baaa", true, 0, 0},
      {"a+", "baaa", true, 1, 4},
      {".*", "abc", true, 0, 3},
      // Groups repeat as a whole.
      {"(ab)*c", "ababc", true, 0, 5},
      {"(ab)+", "xabab", true, 1, 5},
      {"(ab)?c", "abc", true, 0, 3},
      {"(a|b)*c", "abbac", true, 0, 5},
      {"(a*b)*c", "aabbabc", true, 0, 7},
      {"(^a)*", "aab", true, 0, 1},
      {"(a+)*", "aaa", true, 0, 3},
      {"(a?)?", "a", true, 0, 1},
      {"^?a", "ba", true, 1, 2},
      {"\\<?a", "ba", true, 1, 2},
      // An escaped character is repeated like any other.
      {"a\\.*b", "a...b", true, 0, 5},
      {"a\\**", "a**", true, 0, 3},
  };
  checkMatches(cases, std::size(cases));
}

TEST(PatternSearch, AlternativesAreTriedLeftToRight) {
  const MatchCase cases[] = {
      // The first alternative that matches wins, not the longest.
      {"a|ab", "ab", true, 0, 1},
      {"ab|a", "ab", true, 0, 2},
      {"comp|comp\\.lang", "comp.lang", true, 0, 4},
      // The leftmost start wins over the order of the alternatives.
      {"b|a", "ab", true, 0, 1},
      // A newline separates alternatives as "|" does.
      {"foo\nbar", "a bar", true, 2, 5},
      {"foo\nbar", "foo", true, 0, 3},
      {"foo\nbar", "foo\nbar", true, 0, 3},
      {"(x\ny)z", "yz", true, 0, 2},
      // Empty alternatives match the empty string.
      {"a|", "b", true, 0, 0},
      {"(a|)b", "b", true, 0, 1},
      {"()", "x", true, 0, 0},
      // Backtracking into an earlier alternative.
      {"(a|ab)c", "abc", true, 0, 3},
      {"(a|ab)(c|bcd)", "abcd", true, 0, 4},
      {"(a|ab)(c|bcd)$", "abc", true, 0, 3},
      {"(a|ab)(c|bcd)d", "abcd", true, 0, 4},
  };
  checkMatches(cases, std::size(cases));
}

TEST(PatternSearch, BracketSets) {
  const MatchCase cases[] = {
      {"[abc]", "xxbx", true, 2, 3},
      {"[a-c]+", "xbcad", true, 1, 4},
      {"[^a-c]", "abcd", true, 3, 4},
      {"[^a-c]", "abc", false, 0, 0},
      // "]" or "-" first (also after "^") is a member.
      {"[]a]", "x]", true, 1, 2},
      {"[]a]", "xa", true, 1, 2},
      {"[]a]", "xb", false, 0, 0},
      {"[^]a]", "]ab", true, 2, 3},
      {"[-a]", "x-", true, 1, 2},
      {"[^-a]", "-ab", true, 2, 3},
      // "-" last is a member.
      {"[a-]", "x-", true, 1, 2},
      {"[a-]", "xa", true, 1, 2},
      {"[a-]", "xb", false, 0, 0},
      // A range of one character.
      {"[a-a]", "ba", true, 1, 2},
      {"[a-a]", "b", false, 0, 0},
      // A range starting at "]" covers "]" up to the last character.
      {"[]-a]", "^", true, 0, 1},
      {"[]-a]", "b", false, 0, 0},
      // A second range starts where the first ended.
      {"[a-c-e]", "d", true, 0, 1},
      // A backslash is an ordinary member; so are ".", "*" and "[".
      {"[\\]", "a\\b", true, 1, 2},
      {"[\\n]", "n", true, 0, 1},
      {"[.*[]", "x*", true, 1, 2},
      {"[.]", "x", false, 0, 0},
      // No named classes: "[:alpha:]" is a set of its characters.
      {"[[:alpha:]]", "a]", true, 0, 2},
      // Ranges cover byte values, high bytes included.
      {"[\x80-\xff]", "a\xe9", true, 1, 2},
      {"[^a]", "\xe9", true, 0, 1},
      // A negated set matches a newline but never the end of the subject.
      {"a[^b]", "a\n", true, 0, 2},
      {"a[^b]", "a", false, 0, 0},
  };
  checkMatches(cases, std::size(cases));
}

TEST(PatternSearch, WordAnchors) {
  const MatchCase cases[] = {
      {"\\<re", "re: x", true, 0, 2},
      {"\\<re", "x re: x", true, 2, 4},
      {"\\<re", "are", false, 0, 0},
      {"\\<re", "are re", true, 4, 6},
      {"\\<re", "_re", false, 0, 0},
      {"\\<re", "9re", false, 0, 0},
      {"\\<re", "-re", true, 1, 3},
      {"re\\>", "are: x", true, 1, 3},
      {"re\\>", "are", true, 1, 3},
      {"re\\>", "ares", false, 0, 0},
      {"\\<re\\>", "more re", true, 5, 7},
      // "\>" looks only at the next character.
      {"\\>", "  ", true, 0, 0},
      {"\\>", "ab", true, 2, 2},
      {"\\<", "  ", false, 0, 0},
      {"\\<", " a", true, 1, 1},
      // Other escapes are the character itself.
      {"\\.", "a.b", true, 1, 2},
      {"\\.", "ab", false, 0, 0},
      {"\\w", "w", true, 0, 1},
      {"\\w", "a", false, 0, 0},
      {"\\b", "b", true, 0, 1},
      {"\\(\\)", "f()", true, 1, 3},
      {"\\|", "a|b", true, 1, 2},
      {"\\\\", "a\\b", true, 1, 2},
      {"a\\\nb", "a\nb", true, 0, 3},  // an escaped newline is a character
  };
  checkMatches(cases, std::size(cases));
}

TEST(PatternSearch, WordCharactersAreAsciiLettersDigitsAndUnderscore) {
  std::unique_ptr<Pattern> start = Pattern::compile("\\<");
  std::unique_ptr<Pattern> end = Pattern::compile("^x\\>");
  ASSERT_NE(nullptr, start);
  ASSERT_NE(nullptr, end);
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    const bool isWord = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_';
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(isWord, start->search(one));
    EXPECT_EQ(!isWord, end->search("x" + one));
  }
}

TEST(PatternSearch, SubjectEndsAtItsFirstNul) {
  std::unique_ptr<Pattern> pattern = Pattern::compile("b");
  ASSERT_NE(nullptr, pattern);
  EXPECT_FALSE(pattern->search(std::string_view("a\0b", 3)));
  std::unique_ptr<Pattern> end = Pattern::compile("a$");
  ASSERT_NE(nullptr, end);
  EXPECT_TRUE(end->search(std::string_view("a\0b", 3)));
}

TEST(PatternSearch, AbsentPatternOrSubjectNeverMatches) {
  EXPECT_FALSE(Pattern::search(nullptr, "abc"));
  std::unique_ptr<Pattern> pattern = Pattern::compile("");
  ASSERT_NE(nullptr, pattern);
  EXPECT_FALSE(Pattern::search(pattern.get(), nullptr));
  EXPECT_TRUE(Pattern::search(pattern.get(), "abc"));
}

TEST(PatternSearch, FailedSearchKeepsTheLastSpan) {
  std::unique_ptr<Pattern> pattern = Pattern::compile("b+");
  ASSERT_NE(nullptr, pattern);
  MatchSpan span;
  ASSERT_TRUE(pattern->search("abbc", &span));
  EXPECT_FALSE(pattern->search("xyz", &span));
  EXPECT_EQ(1u, span.start);
  EXPECT_EQ(3u, span.end);
}

TEST(PatternSearch, BacktracksOverLongSubjects) {
  // Header lines reach 5118 characters; a repeated group must still walk
  // all of them and give them back (past what the JIT code's stack holds,
  // so the interpreter takes over).
  std::unique_ptr<Pattern> pattern = Pattern::compile("(a|b)*c");
  ASSERT_NE(nullptr, pattern);
  std::string subject;
  for (int i = 0; i < 2559; ++i) subject += "ab";
  EXPECT_FALSE(pattern->search(subject));
  subject += "c";
  MatchSpan span;
  ASSERT_TRUE(pattern->search(subject, &span));
  EXPECT_EQ(0u, span.start);
  EXPECT_EQ(subject.size(), span.end);
}

TEST(PatternSearch, RunawayBacktrackingCountsAsNoMatch) {
  // Exponential backtracking ends at the matcher's work limit. Each subject
  // holds what the pattern needs, so the search cannot be ruled out before
  // backtracking; the "x" blocks every attempt.
  struct Case {
    const char* pattern;
    std::string subject;
    const char* matching;
  };
  const Case cases[] = {
      {"(a|aa)+(a|aa)+c", std::string(40, 'a') + "xc", "aaac"},
      {"(a+)+(b|d)", "subject: " + std::string(5000, 'a') + "xbd", "aab"},
      // A repeated group nested in one: deep as well as long.
      {"((a|b)+)+c", std::string(5000, 'a') + "xc", "abac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::unique_ptr<Pattern> pattern = Pattern::compile(c.pattern);
    ASSERT_NE(nullptr, pattern);
    EXPECT_FALSE(pattern->search(c.subject));
    EXPECT_TRUE(pattern->mayMatchWithin(c.subject));  // a limit: maybe
    EXPECT_TRUE(pattern->search(c.matching));
  }
}

TEST(PatternSearch, ThreadsSearchOnePatternAtOnce) {
  // Each thread keeps its own match data, so spans never mix.
  std::unique_ptr<Pattern> pattern = Pattern::compile("b+");
  ASSERT_NE(nullptr, pattern);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  {
    Thread threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
      threads[t].start([&, t] {
        const std::string subject =
            std::string(t, 'a') + std::string(t + 1, 'b');
        for (int i = 0; i < kRounds; ++i) {
          MatchSpan span;
          if (!pattern->search(subject, &span) ||
              span.start != static_cast<std::size_t>(t) ||
              span.end != subject.size())
            ++wrong;
        }
      });
    }
  }  // joins the threads
  EXPECT_EQ(0, wrong.load());
}

TEST(PatternFilter, RelaxesAnchorsAndNeverRulesOutAMatchingPiece) {
  struct Case {
    const char* pattern;
    std::string_view text;
    bool mayMatch;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"linux", "a line\nno match here\n", false},
      {"linux", "a line\nabout linux\n", true},
      // Anchors hold at every line start and end of the lines inside.
      {"^from: x", "subject: y\nfrom: x\n", true},
      {"yes$", "x: yes\nz\n", true},
      {"\\<bulk\\>", "a\nbulk\nb", true},
      {"\\<bulk\\>", "a\nbalk\nb", false},
      // NUL bytes end a subject, not the text.
      {"after", "before\0after\n"sv, true},
      // Nothing to match in, except for an empty pattern.
      {"a", "", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in '" + std::string(c.text) + "'");
    std::unique_ptr<Pattern> pattern = Pattern::compile(c.pattern);
    ASSERT_NE(nullptr, pattern);
    EXPECT_EQ(c.mayMatch, pattern->mayMatchWithin(c.text));
  }
}

TEST(PatternCompile, RejectsWhatTheDialectForbids) {
  struct Case {
    const char* pattern;
    const char* reason;
  };
  const Case cases[] = {
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
      {"((((((((((a))))))))))", "too many ()"},
      {"(x", "unmatched ()"},
      {"x)", "unmatched ()"},
      {"(a|b", "unmatched ()"},
      {"a)(", "unmatched ()"},
      {"(a*)*", "*+ operand could be empty"},
      {"(a*)+", "*+ operand could be empty"},
      {"(a|b*)*", "*+ operand could be empty"},
      {"(a|)*", "*+ operand could be empty"},
      {"()+", "*+ operand could be empty"},
      {"^*", "*+ operand could be empty"},
      {"$+", "*+ operand could be empty"},
      {"\\<*", "*+ operand could be empty"},
      {"x**", "nested *?+"},
      {"a**", "nested *?+"},
      {"a+?", "nested *?+"},
      {"a?*", "nested *?+"},
      {"a??", "nested *?+"},
      {"(ab)*+", "nested *?+"},
      {"*x", "?+* follows nothing"},
      {"+", "?+* follows nothing"},
      {"?a", "?+* follows nothing"},
      {"(*a)", "?+* follows nothing"},
      {"a|*b", "?+* follows nothing"},
      {"a\n*b", "?+* follows nothing"},
      {"[z-a]", "invalid [] range"},
      {"[b-a]", "invalid [] range"},
      {"[a--]", "invalid [] range"},
      {"[", "unmatched []"},
      {"[abc", "unmatched []"},
      {"[]", "unmatched []"},
      {"[^]", "unmatched []"},
      {"[a-", "unmatched []"},
      {"\\", "trailing \\"},
      {"ab\\", "trailing \\"},
      {"(a\\", "trailing \\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const char* reason = nullptr;
    EXPECT_EQ(nullptr, Pattern::compile(c.pattern, &reason));
    EXPECT_STREQ(c.reason, reason);
  }
  const char* reason = nullptr;
  EXPECT_EQ(nullptr, Pattern::compile(nullptr, &reason));
  EXPECT_STREQ("NULL argument", reason);
}

TEST(PatternCompile, AcceptsTheLimitsThemselves) {
  const char* accepted[] = {
      "(a)(b)(c)(d)(e)(f)(g)(h)(i)",
      "(((((((((a)))))))))",
      "[a-a]",
      "a*b+c?",
      "(a?)?",
      "$?",
      "\\\\",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_NE(nullptr, Pattern::compile(text));
  }
}

TEST(PatternCompile, RejectsProgramsOf32767Bytes) {
  // A run of n characters costs 1 magic byte, BRANCH, a literal node of
  // 3 + n + 1 bytes and END: 11 + n bytes.
  EXPECT_NE(nullptr, Pattern::compile(std::string(32755, 'a')));
  const char* reason = nullptr;
  EXPECT_EQ(nullptr, Pattern::compile(std::string(32756, 'a'), &reason));
  EXPECT_STREQ("regexp too big", reason);

  // Sets count one byte per member, ranges included: 1 + 3 + k*(3+255+1) + 3.
  std::string sets;
  for (int i = 0; i < 126; ++i) sets += "[\x01-\xff]";
  EXPECT_NE(nullptr, Pattern::compile(sets));
  EXPECT_EQ(nullptr, Pattern::compile(sets + "[\x01-\xff]", &reason));
  EXPECT_STREQ("regexp too big", reason);

  // Other pieces: 1 magic byte, BRANCH and END around count pieces.
  struct Case {
    const char* piece;
    long bytes;
  };
  const Case cases[] = {
      {".", 3},        // ANY
      {"^", 3},        // BOL
      {"a*", 8},       // a one-character literal node in a STAR node
      {"a?", 14},      // the literal node with BRANCH, BRANCH and NOTHING
      {"a\\\\+", 13},  // a run node, then "\\" in a PLUS node
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    const long fitting = (Pattern::kMaxProgramBytes - 1 - 7) / c.bytes;
    std::string text;
    for (long i = 0; i < fitting; ++i) text += c.piece;
    EXPECT_NE(nullptr, Pattern::compile(text));
    EXPECT_EQ(nullptr, Pattern::compile(text + c.piece));
  }
}

TEST(PatternCompile, TranslatesIntoPcreSyntax) {
  struct Case {
    const char* pattern;
    const char* translation;
  };
  const Case cases[] = {
      {"a.b", "a.b"},         {"a b-", "a\\x{20}b\\x{2d}"},
      {"^a$", "\\Aa\\z"},     {"\\<a\\>", "\\b(?=\\w)a(?!\\w)"},
      {"a|b\nc", "a|b|c"},    {"(ab)*", "(?:ab)*"},
      {"[^a-cx]", "[^a-cx]"}, {"^?", "(?:\\A)?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::unique_ptr<Pattern> pattern = Pattern::compile(c.pattern);
    ASSERT_NE(nullptr, pattern);
    EXPECT_EQ(c.translation, pattern->translation());
  }
}

}  // namespace
