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

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

// Where a match lies in its subject: bytes start .. end-1.
struct MatchSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

// A compiled expression. Owned by the caller of compile(). Immutable once
// compiled: any number of threads may search one Pattern at once, each
// with PCRE2 match data of its own.
class Pattern {
 public:
  // The matcher's work on one search is bounded: at most this many
  // backtracking steps, and backtracking at most this deep. A search that
  // reaches either limit counts as no match. The depth lets a repeated group
  // walk a whole header line of 5119 characters and give it back.
  static constexpr unsigned kMatchLimit = 1000000;
  static constexpr unsigned kDepthLimit = 20000;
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
  // it holds one. Returns true, with *span (if given) set to the match, or
  // false, with *span left as it was, when there is no match or a work
  // limit ran out.
  [[nodiscard]] bool search(std::string_view subject,
                            MatchSpan* span = nullptr) const;
  // As above; a null pattern or a null subject gives false.
  [[nodiscard]] static bool search(const Pattern* pattern, const char* subject,
                                   MatchSpan* span = nullptr);

  // Whether some piece of text (a line of it, say) may match: one search
  // over all of text, NUL bytes included, with "^", "$", "\<" and "\>"
  // taken as always true. false means that no substring of text matches
  // through search(); true means one may, or a work limit ran out.
  [[nodiscard]] bool mayMatchWithin(std::string_view text) const;

  // The PCRE2 pattern that the text was translated into (for tests).
  const std::string& translation() const { return translation_; }

 private:
  Pattern() = default;

  // The matcher's result for subject, with the match in the calling
  // thread's match data: > 0 for a match, < 0 for none or an error.
  int match(pcre2_real_code_8* code, bool isJitted,
            std::string_view subject) const;

  pcre2_real_code_8* code_ = nullptr;
  bool isJitted_ = false;  // code_ has JIT code
  // The work limits of every search.
  pcre2_real_match_context_8* matchContext_ = nullptr;
  std::string translation_;
  // The translation with the anchors made empty, for mayMatchWithin();
  // empty when the pattern has no anchors. Its code is nullptr then, or when
  // it did not compile.
  std::string relaxedTranslation_;
  pcre2_real_code_8* relaxedCode_ = nullptr;
  bool isRelaxedJitted_ = false;
};
