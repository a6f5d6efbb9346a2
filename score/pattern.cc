#include "score/pattern.h"

// How it works: a recursive-descent parser reads the dialect by its grammar,
// with its order of checks and its reason texts (the first fault found is
// the one reported), and writes an equivalent PCRE2 pattern as it goes:
//   literal bytes      alnum as is, every other byte as \x{hh}
//   "."                "." under PCRE2_DOTALL (every byte)
//   "^" and "$"        \A and \z, wherever they stand
//   "\<" and "\>"      \b(?=\w) and (?!\w); without UCP and with PCRE2's
//                      built-in tables \w is exactly [A-Za-z0-9_]
//   "|" and newline    "|"
//   "( )"              (?: ), since only the overall match is reported
//   "[ ]"              a class listing its member bytes as \x{hh}
// Both engines search depth first, alternatives left to right and
// repetitions greedy, so PCRE2's first match is the dialect's first match.
// PCRE2's JIT compiler and its interpreter find the same matches. Both
// stop at the match limit (backtracking steps), which counts as no match;
// the JIT code also runs on a small stack of its own, and where that ends
// the interpreter decides, within its depth limit. A Pattern is immutable
// once compiled; each thread matches with match data of its own.
//
// A second, relaxed translation (each anchor an empty group) serves one
// search over many lines at once: it matches every substring that the real
// one matches, whatever surrounds that substring.
// The parser also adds up the pattern's size in the dialect's own measure
// of a compiled program (3 bytes per node, 1 per literal or set byte),
// because a pattern whose program reaches 32767 bytes is rejected.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <bitset>
#include <cstdio>
#include <memory>

namespace {

// Sizes in the dialect's measure of a compiled program.
constexpr long kNodeBytes = 3;      // opcode and a two-byte link
constexpr long kStarSimple = 3;     // a STAR or PLUS node around the operand
constexpr long kStarComplex = 12;   // BRANCH, BACK, BRANCH and NOTHING nodes
constexpr long kOptionalBytes = 9;  // BRANCH, BRANCH and NOTHING nodes

// What a parsed piece can do: consume at least one byte on every path
// (hasWidth), and be a single one-byte item (simple).
struct Flags {
  bool hasWidth = false;
  bool isSimple = false;
};

bool isRepetition(char c) { return c == '*' || c == '+' || c == '?'; }

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

void appendByte(std::string* out, unsigned char c) {
  if (isAsciiAlnum(c)) {
    out->push_back(static_cast<char>(c));
    return;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\x{%02x}", c);
  out->append(hex);
}

class DialectParser {
 public:
  // isRelaxed: write each anchor as an empty group.
  DialectParser(std::string_view text, bool isRelaxed)
      : text_(text), isRelaxed_(isRelaxed) {}

  // Parses the whole text. Returns true with translation() and
  // programBytes() set, or false with reason() set.
  bool parse() {
    programBytes_ = 1;  // the program's magic byte
    Flags flags;
    return parseAlternatives(false, &flags);
  }
  const std::string& translation() const { return out_; }
  long programBytes() const { return programBytes_; }
  bool hasAnchors() const { return hasAnchors_; }
  const char* reason() const { return reason_; }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool fail(const char* reason) {
    reason_ = reason;
    return false;
  }

  // One or more alternatives, at the top or inside a group.
  bool parseAlternatives(bool inGroup, Flags* flags) {
    if (inGroup) {
      if (groups_ >= Pattern::kMaxGroups) return fail("too many ()");
      ++groups_;
      programBytes_ += kNodeBytes;  // OPEN
      out_ += "(?:";
    }
    flags->hasWidth = true;
    flags->isSimple = false;
    for (;;) {
      Flags branch;
      if (!parseBranch(&branch)) return false;
      if (!branch.hasWidth) flags->hasWidth = false;
      if (atEnd() || (peek() != '|' && peek() != '\n')) break;
      ++pos_;
      out_ += '|';
    }
    programBytes_ += kNodeBytes;  // CLOSE or END
    if (inGroup) {
      if (atEnd() || peek() != ')') return fail("unmatched ()");
      ++pos_;
      out_ += ')';
      return true;
    }
    if (!atEnd()) return fail(peek() == ')' ? "unmatched ()" : "junk on end");
    return true;
  }

  // A sequence of pieces, possibly empty.
  bool parseBranch(Flags* flags) {
    programBytes_ += kNodeBytes;  // BRANCH
    flags->hasWidth = false;
    bool isRunOpen = false;  // the last piece was a literal that may grow
    bool hasPieces = false;
    while (!atEnd() && peek() != '|' && peek() != '\n' && peek() != ')') {
      Flags piece;
      if (!parsePiece(&piece, &isRunOpen)) return false;
      if (piece.hasWidth) flags->hasWidth = true;
      hasPieces = true;
    }
    if (!hasPieces) programBytes_ += kNodeBytes;  // NOTHING
    return true;
  }

  // An atom and an optional repetition operator.
  bool parsePiece(Flags* flags, bool* isRunOpen) {
    const std::size_t start = out_.size();
    bool isLiteral = false;
    bool isAssertion = false;
    Flags atom;
    if (!parseAtom(&atom, &isLiteral, &isAssertion)) return false;
    const bool isRepeated = !atEnd() && isRepetition(peek());
    countLiteral(isLiteral, isRepeated, isRunOpen);
    if (!isRepeated) {
      *flags = atom;
      return true;
    }
    const char op = peek();
    if (!atom.hasWidth && op != '?') return fail("*+ operand could be empty");
    if (op == '?')
      programBytes_ += kOptionalBytes;
    else
      programBytes_ += atom.isSimple ? kStarSimple : kStarComplex;
    // PCRE2 repeats no bare assertion: give it a group of its own.
    if (isAssertion) {
      out_.insert(start, "(?:");
      out_ += ')';
    }
    out_ += op;
    ++pos_;
    flags->hasWidth = op == '+';
    flags->isSimple = false;
    if (!atEnd() && isRepetition(peek())) return fail("nested *?+");
    return true;
  }

  // A run of literal characters counts as one node (3 bytes, the
  // characters and a NUL), except that a character with a repetition
  // operator after it always counts as a node of its own.
  void countLiteral(bool isLiteral, bool isRepeated, bool* isRunOpen) {
    if (!isLiteral) {
      *isRunOpen = false;
      return;
    }
    if (*isRunOpen && !isRepeated) {
      programBytes_ += 1;
      return;
    }
    programBytes_ += kNodeBytes + 2;
    *isRunOpen = !isRepeated;
  }

  bool parseAtom(Flags* flags, bool* isLiteral, bool* isAssertion) {
    const char c = text_[pos_++];
    switch (c) {
      case '^':
        return assertion("\\A", flags, isAssertion);
      case '$':
        return assertion("\\z", flags, isAssertion);
      case '.':
        programBytes_ += kNodeBytes;
        out_ += '.';
        *flags = {true, true};
        return true;
      case '[':
        if (!parseBracket()) return false;
        *flags = {true, true};
        return true;
      case '(': {
        Flags group;
        if (!parseAlternatives(true, &group)) return false;
        *flags = {group.hasWidth, false};
        return true;
      }
      case '?':
      case '+':
      case '*':
        return fail("?+* follows nothing");
      case '\\':
        if (atEnd()) return fail("trailing \\");
        if (peek() == '<') {
          ++pos_;
          return assertion("\\b(?=\\w)", flags, isAssertion);
        }
        if (peek() == '>') {
          ++pos_;
          return assertion("(?!\\w)", flags, isAssertion);
        }
        return literal(text_[pos_++], flags, isLiteral);
      default:
        return literal(c, flags, isLiteral);
    }
  }

  bool assertion(const char* translated, Flags* flags, bool* isAssertion) {
    programBytes_ += kNodeBytes;
    out_ += isRelaxed_ ? "(?:)" : translated;
    hasAnchors_ = true;
    *flags = {false, false};
    *isAssertion = true;
    return true;
  }

  bool literal(char c, Flags* flags, bool* isLiteral) {
    appendByte(&out_, static_cast<unsigned char>(c));
    *flags = {true, true};
    *isLiteral = true;
    return true;
  }

  // The set after "[" up to its "]": "]" or "-" first is a member, "-" last
  // is a member, "x-y" is a range starting at the character before the "-",
  // a backslash is an ordinary member.
  bool parseBracket() {
    std::bitset<256> members;
    long memberBytes = 0;
    bool isNegated = false;
    auto add = [&](unsigned char c) {
      members.set(c);
      ++memberBytes;
    };
    if (!atEnd() && peek() == '^') {
      isNegated = true;
      ++pos_;
    }
    if (!atEnd() && (peek() == ']' || peek() == '-'))
      add(static_cast<unsigned char>(text_[pos_++]));
    while (!atEnd() && peek() != ']') {
      if (peek() != '-') {
        add(static_cast<unsigned char>(text_[pos_++]));
        continue;
      }
      ++pos_;
      if (atEnd() || peek() == ']') {
        add('-');
        continue;
      }
      const int first = static_cast<unsigned char>(text_[pos_ - 2]) + 1;
      const int last = static_cast<unsigned char>(text_[pos_]);
      if (first > last + 1) return fail("invalid [] range");
      for (int member = first; member <= last; ++member)
        add(static_cast<unsigned char>(member));
      ++pos_;
    }
    if (atEnd()) return fail("unmatched []");
    ++pos_;
    programBytes_ += kNodeBytes + memberBytes + 1;
    appendClass(members, isNegated);
    return true;
  }

  void appendClass(const std::bitset<256>& members, bool isNegated) {
    out_ += isNegated ? "[^" : "[";
    for (int c = 0; c < 256; ++c) {
      if (!members.test(c)) continue;
      int last = c;
      while (last + 1 < 256 && members.test(last + 1)) ++last;
      appendByte(&out_, static_cast<unsigned char>(c));
      if (last > c) {
        out_ += '-';
        appendByte(&out_, static_cast<unsigned char>(last));
      }
      c = last;
    }
    out_ += ']';
  }

  std::string_view text_;
  bool isRelaxed_;
  bool hasAnchors_ = false;
  std::size_t pos_ = 0;
  std::string out_;
  long programBytes_ = 0;
  int groups_ = 0;
  const char* reason_ = nullptr;
};

// Compiles a translation, with JIT code where PCRE2 has a JIT compiler
// (without one, or when it fails, the interpreter alone matches; *isJitted
// tells which). Returns nullptr with *error set on failure.
pcre2_code* compileTranslation(const std::string& translation, int* error,
                               bool* isJitted) {
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(translation.data()), translation.size(),
      PCRE2_DOTALL | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP, error, &errorOffset,
      nullptr);
  *isJitted =
      code != nullptr && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return code;
}

// The calling thread's match data: one pair of offsets serves every
// translation, which has no capturing group. nullptr when it could not be
// had, which makes every search of the thread fail.
pcre2_match_data* threadMatchData() {
  struct Deleter {
    void operator()(pcre2_match_data* data) const {
      pcre2_match_data_free(data);
    }
  };
  thread_local const std::unique_ptr<pcre2_match_data, Deleter> data(
      pcre2_match_data_create(1, nullptr));
  return data.get();
}

}  // namespace

Pattern::~Pattern() {
  pcre2_code_free(relaxedCode_);
  pcre2_code_free(code_);
  pcre2_match_context_free(matchContext_);
}

std::unique_ptr<Pattern> Pattern::compile(const char* text,
                                          const char** reason) {
  const char* ignored = nullptr;
  if (reason == nullptr) reason = &ignored;
  *reason = nullptr;
  if (text == nullptr) {
    *reason = "NULL argument";
    return nullptr;
  }
  DialectParser parser(std::string_view(text), false);
  if (!parser.parse()) {
    *reason = parser.reason();
    return nullptr;
  }
  if (parser.programBytes() >= kMaxProgramBytes) {
    *reason = "regexp too big";
    return nullptr;
  }
  std::unique_ptr<Pattern> pattern(new Pattern);
  pattern->translation_ = parser.translation();
  int error = 0;
  pattern->code_ =
      compileTranslation(pattern->translation_, &error, &pattern->isJitted_);
  if (pattern->code_ == nullptr) {
    // PCRE2 holds a compiled pattern of at most 64 KiB; a few sets cost it
    // more than they cost the dialect's own measure.
    *reason = error == PCRE2_ERROR_PATTERN_TOO_LARGE ? "regexp too big"
                                                     : "out of space";
    return nullptr;
  }
  pattern->matchContext_ = pcre2_match_context_create(nullptr);
  if (pattern->matchContext_ == nullptr) {
    *reason = "out of space";
    return nullptr;
  }
  (void)pcre2_set_match_limit(pattern->matchContext_, kMatchLimit);  // 0
  (void)pcre2_set_depth_limit(pattern->matchContext_, kDepthLimit);  // 0
  if (parser.hasAnchors()) {
    DialectParser relaxed(std::string_view(text), true);
    (void)relaxed.parse();  // the same text parsed once already
    pattern->relaxedTranslation_ = relaxed.translation();
    // Without its code mayMatchWithin() cannot rule anything out.
    pattern->relaxedCode_ = compileTranslation(
        pattern->relaxedTranslation_, &error, &pattern->isRelaxedJitted_);
  }
  return pattern;
}

int Pattern::match(pcre2_code* code, bool isJitted,
                   std::string_view subject) const {
  pcre2_match_data* data = threadMatchData();
  if (data == nullptr) return PCRE2_ERROR_NOMEMORY;
  // The JIT code takes no null subject; the interpreter refuses one.
  if (subject.data() == nullptr) return PCRE2_ERROR_NULL;
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  if (isJitted) {
    const int result =
        pcre2_jit_match(code, bytes, subject.size(), 0, 0, data, matchContext_);
    // Past the JIT code's small stack, the interpreter decides.
    if (result != PCRE2_ERROR_JIT_STACKLIMIT) return result;
  }
  return pcre2_match(code, bytes, subject.size(), 0, PCRE2_NO_JIT, data,
                     matchContext_);
}

bool Pattern::search(std::string_view subject, MatchSpan* span) const {
  subject = subject.substr(0, subject.find('\0'));
  const int result = match(code_, isJitted_, subject);
  // No match, or a work limit ran out on a pathological pattern: both
  // count as no match.
  if (result < 0) return false;
  if (span != nullptr) {
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(threadMatchData());
    span->start = offsets[0];
    span->end = offsets[1];
  }
  return true;
}

bool Pattern::mayMatchWithin(std::string_view text) const {
  pcre2_code* code = code_;
  bool isJitted = isJitted_;
  if (!relaxedTranslation_.empty()) {
    if (relaxedCode_ == nullptr) return true;  // no filter, so maybe
    code = relaxedCode_;
    isJitted = isRelaxedJitted_;
  }
  if (text.data() == nullptr) text = std::string_view("", 0);
  // Here a limit means "maybe": the searches of the pieces decide.
  return match(code, isJitted, text) != PCRE2_ERROR_NOMATCH;
}

bool Pattern::search(const Pattern* pattern, const char* subject,
                     MatchSpan* span) {
  if (pattern == nullptr || subject == nullptr) return false;
  return pattern->search(std::string_view(subject), span);
}
