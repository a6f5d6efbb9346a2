#pragma once
// The score file ("kill file" in messages): sections that name newsgroups by
// a pattern, each with rules that add a signed score for every header line
// they match. An article whose lines sum to less than the kill threshold is
// dropped before its body is fetched.
//
// File form (text mode, CR LF on disk): lines are cut at 998 characters and
// trimmed of blanks and tabs; empty lines and "#" comments are skipped. At
// the top level: "killthreshold <n>", "quit" (ends reading), or a section
// header "<name> {" (the "{" may stand alone on the next line). Inside a
// section, lower-cased: rule lines (score_rule.h) up to a line "}". Section
// name "all" means every group; any other name is a pattern whose first
// match must cover the whole group name.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "score/pattern.h"
#include "score/score_rule.h"

// A score-file line keeps at most this many characters; the rest of that
// line is ignored.
inline constexpr std::size_t kMaxScoreFileLineChars = 998;
// Group names and header lines are scored on their first this many
// characters.
inline constexpr std::size_t kMaxScoredChars = 5119;

// The in-memory score file. Owns its sections, rules and patterns. Built
// empty, loaded once, then used by any number of threads at once: finding
// a group's sections runs under the object's own lock, scoring a line
// against them without it (rules and patterns are immutable once loaded);
// the threshold is read without a lock. load() must not overlap any other
// call.
class ScoreFile {
 public:
  // Receives the complete text of a syntax-error message.
  using ErrorSink = std::function<void(const std::string& message)>;

  // An empty score file: no group has rules, the threshold is 0. Syntax
  // errors go to errorSink, or to standard error when it is empty.
  explicit ScoreFile(ErrorSink errorSink = {});
  ~ScoreFile();
  ScoreFile(const ScoreFile&) = delete;
  ScoreFile& operator=(const ScoreFile&) = delete;

  // Replaces the contents with the file at path; date rules count from
  // loadTime (the current time without it). Returns 1 when the whole file
  // was read; -1, with no sections and errno set, when the file cannot be
  // opened or is a directory (nothing is printed); 0 after a syntax error,
  // which stops
  // reading: the sections and rules before the faulty line stay in force
  // and the message
  //   "error in score file %s,\n\tsection %s, line %d\n"
  // (path, section name, physical line number counting from 1) goes to the
  // error sink. The section name is lower case with "all" as ".*", or, for
  // an error in a section header, the header's first word as written.
  int load(const std::string& path);
  int load(const std::string& path, std::time_t loadTime);

  // True when at least one section with rules applies to group.
  bool groupHasRules(const char* group);

  // The sum of the scores of all rules, in all sections that apply to
  // group, that match line (one header line as received). Both texts are
  // compared in lower case. With group or line null: the kill threshold.
  // The sum is held to the 32-bit range.
  std::int32_t scoreLine(const char* group, const char* line);

  // The kill threshold: an article whose lines sum to less is killed.
  std::int32_t killThreshold() const {
    return killThreshold_.load(std::memory_order_relaxed);
  }

 private:
  struct Entry {
    std::unique_ptr<ScoreRule> rule;
    std::int32_t score;
  };
  struct Section {
    std::unique_ptr<Pattern> pattern;  // null when the name did not compile
    std::vector<Entry> entries;
  };
  class Reader;

  // Reads the file; returns as load(), with *errorSection and *errorLine
  // set for a syntax error. Requires: lock_ held.
  int loadLocked(Reader* reader, std::time_t loadTime,
                 std::string* errorSection, int* errorLine);
  // Reads one section from its header line to its "}" (or the end of the
  // file). Returns false on a syntax error. Requires: lock_ held.
  bool readSection(Reader* reader, const std::string& header,
                   std::time_t loadTime, std::string* errorSection);
  using Selection = std::vector<const Section*>;
  // The sections that apply to group (lower case), in file order: looked
  // for once per group name, then remembered. The reference stays valid
  // until the next load. Requires: lock_ held.
  const Selection& selectionFor(std::string_view group);

  ErrorSink errorSink_;
  Mutex lock_;
  std::vector<Section> sections_;  // Guarded by lock_.
  // The selections of the groups asked for so far, by lower-case name.
  // Guarded by lock_.
  std::map<std::string, Selection, std::less<>> selections_;
  // Written only while loading, before the news threads read it.
  std::atomic<std::int32_t> killThreshold_{0};
};
