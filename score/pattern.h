#pragma once
// The regular-expression dialect of the score file and of gleaner: egrep-style
// alternatives ("|" or a newline), groups, "*", "+", "?", ".", "^", "$",
// bracket sets, the word anchors "\<" and "\>", and a backslash that quotes
// any other character. Matching is byte-oriented and case-sensitive (the
// callers lower-case pattern and subject) and finds the leftmost match, the
// first one that a depth-first backtracking search reaches: alternatives left
// to right, repetitions greedy.
//
// Our own parser enforces the syntax and the rejection rules; PCRE2 does the
// matching on an equivalent pattern that the parser writes, through its JIT
// compiler where the system's PCRE2 has one.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

// A compiled expression. Owned by the caller of compile(). search() records
// the span of the match it found, so one thread uses a Pattern at a time
// (kelpie's score file guards its patterns with its own lock).
class Pattern {
 public:
  // The compiled form, in the dialect's own measure (a fixed size per node:
  // see DialectParser::programBytes), must stay below this many bytes; a
  // longer pattern is rejected with "regexp too big".
  static constexpr long kMaxProgramBytes = 32767;
  // At most this many parenthesised groups per pattern ("too many ()").
  static constexpr int kMaxGroups = 9;

  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Compiles the NUL-terminated text. Returns nullptr when text is nullptr
  // or the dialect rejects it; then *reason (if given) holds the rejection's
  // reason text, such as "unmatched ()", which no program shows to the user.
  // On success *reason is nullptr.
  static std::unique_ptr<Pattern> compile(const char* text,
                                          const char** reason = nullptr);
  static std::unique_ptr<Pattern> compile(const std::string& text,
                                          const char** reason = nullptr) {
    return compile(text.c_str(), reason);
  }

  // Finds the leftmost match in subject, which ends at its first NUL byte if
  // it holds one. Returns true and records the match span, or false (with
  // the span left as it was) when there is no match or the matcher's
  // work limit ran out.
  [[nodiscard]] bool search(std::string_view subject);
  // As above; a null pattern or a null subject gives false.
  [[nodiscard]] static bool search(Pattern* pattern, const char* subject);

  // Whether some piece of text (a line of it, say) may match: one search
  // over all of text, NUL bytes included, with "^", "$", "\<" and "\>"
  // taken as always true. false means that no substring of text matches
  // through search(); true means one may, or the work limit ran out. Leaves
  // the match span as it was.
  [[nodiscard]] bool mayMatchWithin(std::string_view text);

  // Offsets into the subject of the last successful search: the match covers
  // matchStart() .. matchEnd()-1. Both 0 before the first match.
  std::size_t matchStart() const { return matchStart_; }
  std::size_t matchEnd() const { return matchEnd_; }

  // The PCRE2 pattern that the text was translated into (for tests).
  const std::string& translation() const { return translation_; }

 private:
  Pattern() = default;

  // The matcher's result for subject: > 0 for a match, < 0 for none or an
  // error.
  int match(pcre2_real_code_8* code, bool isJitted, std::string_view subject);

  pcre2_real_code_8* code_ = nullptr;
  bool isJitted_ = false;  // code_ has JIT code
  pcre2_real_match_data_8* matchData_ = nullptr;
  std::string translation_;
  // The translation with the anchors made empty, for mayMatchWithin();
  // empty when the pattern has no anchors. Its code is compiled when it is
  // first used; nullptr before, or when that failed.
  std::string relaxedTranslation_;
  pcre2_real_code_8* relaxedCode_ = nullptr;
  bool isRelaxedCompiled_ = false;
  bool isRelaxedJitted_ = false;
  std::size_t matchStart_ = 0;
  std::size_t matchEnd_ = 0;
};

// kelpie's process-wide pattern lock: every compile and search done by a
// thread of kelpie runs under it, inside the score file's lock (lock order:
// score file lock -> pattern lock). gleaner is single-threaded and takes no
// lock. A process-wide object, alive until exit.
Mutex& patternLock();
