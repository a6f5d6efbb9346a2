#include "score/score_file.h"

// Loading reads the file line by line through a small reader that counts
// physical lines (skipped ones included, for the error message), trims them
// and skips empty lines and comments. The top level knows "killthreshold"
// and "quit" in lower case only; everything else there is a section header.
// Inside a section the whole line is lower-cased before it is parsed, so
// rule keywords, field names, texts and patterns are all lower case.
//
// Selecting the sections of a group costs one pattern search per section;
// it is done once per group name and kept until the next load, so all header
// lines of a group's articles reuse one selection, also while several
// groups are read at once. Only that lookup takes the lock: rules and
// patterns are immutable once loaded, so the threads score in parallel.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/ascii.h"
#include "base/console.h"
#include "base/file_stream.h"
#include "base/format.h"
#include "base/scan.h"

namespace {

std::string_view trimBlanks(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

void lowerInPlace(std::string* text) {
  for (char& c : *text) c = lowerAscii(c);
}

// *out becomes the first kMaxScoredChars characters of text, lower-cased.
void copyLowered(const char* text, std::string* out) {
  out->assign(text, ::strnlen(text, kMaxScoredChars));
  lowerInPlace(out);
}

std::int32_t clampToInt32(long long value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// A directory opens for reading here but yields no line; it is no score
// file, and loading it must not pass for reading an empty one.
bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void writeToStandardError(const std::string& message) {
  (void)writeStringToDescriptor(message, 2);  // nowhere to report a failure
}

}  // namespace

// The lines of the score file that carry something, with the number of the
// physical line last read.
class ScoreFile::Reader {
 public:
  explicit Reader(FileStream* stream) : stream_(stream) {}

  // Reads the next line that is neither empty nor a comment, trimmed.
  // Returns false at the end of the file.
  bool next(std::string* line) {
    while (stream_->readLine(&raw_, kMaxScoreFileLineChars, true)) {
      ++lineNumber_;
      const std::string_view text = trimBlanks(raw_);
      if (text.empty() || text[0] == '#') continue;
      line->assign(text);
      return true;
    }
    return false;
  }
  int lineNumber() const { return lineNumber_; }

 private:
  FileStream* stream_;
  std::string raw_;
  int lineNumber_ = 0;
};

ScoreFile::ScoreFile(ErrorSink errorSink)
    : errorSink_(errorSink ? std::move(errorSink)
                           : ErrorSink(writeToStandardError)) {}

ScoreFile::~ScoreFile() = default;

int ScoreFile::load(const std::string& path) {
  return load(path, std::time(nullptr));
}

int ScoreFile::load(const std::string& path, std::time_t loadTime) {
  std::string errorSection;
  int errorLine = 0;
  int result;
  {
    MutexLock lock(lock_);
    selections_.clear();
    sections_.clear();
    if (isDirectory(path)) {
      errno = EISDIR;
      return -1;
    }
    FileStream stream;
    if (!stream.open(path.c_str(), FileStream::kRead, false, false)) return -1;
    Reader reader(&stream);
    result = loadLocked(&reader, loadTime, &errorSection, &errorLine);
    const int saved = errno;
    stream.close();
    errno = saved;
  }
  if (result == 0)
    errorSink_(formatLimited("error in score file %s,\n\tsection %s, line %d\n",
                             path.c_str(), errorSection.c_str(), errorLine));
  return result;
}

int ScoreFile::loadLocked(Reader* reader, std::time_t loadTime,
                          std::string* errorSection, int* errorLine) {
  killThreshold_.store(0, std::memory_order_relaxed);
  std::string line;
  while (reader->next(&line)) {
    long threshold = 0;
    if (scanText(line, "killthreshold %ld", &threshold) == 1) {
      killThreshold_.store(clampToInt32(threshold), std::memory_order_relaxed);
      continue;
    }
    if (line == "quit") break;
    if (!readSection(reader, line, loadTime, errorSection)) {
      *errorLine = reader->lineNumber();
      return 0;
    }
  }
  return 1;
}

bool ScoreFile::readSection(Reader* reader, const std::string& header,
                            std::time_t loadTime, std::string* errorSection) {
  std::string name;
  std::string brace;
  const int words = scanText(header, "%s%s", &name, &brace);
  *errorSection = name;  // a header error names the section as written
  if (words >= 2) {
    if (brace != "{") return false;
  } else if (!reader->next(&brace) || brace != "{") {
    return false;
  }

  lowerInPlace(&name);
  if (name == "all") name = ".*";
  *errorSection = name;
  Section& section = sections_.emplace_back();
  section.pattern = Pattern::compile(name);

  std::string line;
  while (reader->next(&line)) {
    lowerInPlace(&line);
    if (line == "}") return true;
    ParsedRule parsed;
    if (!parseScoreRule(line, loadTime, &parsed)) return false;
    section.entries.push_back({std::move(parsed.rule), parsed.score});
  }
  return true;  // the end of the file ends the section too
}

const ScoreFile::Selection& ScoreFile::selectionFor(std::string_view group) {
  const auto known = selections_.find(group);
  if (known != selections_.end()) return known->second;
  Selection selection;
  for (const Section& section : sections_) {
    if (section.entries.empty() || section.pattern == nullptr) continue;
    // The first match found must cover the whole name: no other match is
    // tried, so 'comp|comp\.lang' does not select comp.lang.
    MatchSpan span;
    if (section.pattern->search(group, &span) && span.start == 0 &&
        span.end == group.size())
      selection.push_back(&section);
  }
  return selections_.emplace(std::string(group), std::move(selection))
      .first->second;
}

bool ScoreFile::groupHasRules(const char* group) {
  if (group == nullptr) return false;
  std::string lowered;
  copyLowered(group, &lowered);
  MutexLock lock(lock_);
  return !selectionFor(lowered).empty();
}

std::int32_t ScoreFile::scoreLine(const char* group, const char* line) {
  if (group == nullptr || line == nullptr) return killThreshold();
  std::string loweredGroup;
  copyLowered(group, &loweredGroup);
  const Selection* selection;
  {
    MutexLock lock(lock_);
    selection = &selectionFor(loweredGroup);
  }
  if (selection->empty()) return 0;
  // The rules are immutable: the threads score their lines at once.
  std::string loweredLine;
  copyLowered(line, &loweredLine);
  // Every matching rule counts, once per line it matches. The sum is kept
  // wide and held to 32 bits so that large scores cannot wrap around.
  long long sum = 0;
  for (const Section* section : *selection)
    for (const Entry& entry : section->entries)
      if (entry.rule->matches(loweredLine)) sum += entry.score;
  return clampToInt32(sum);
}
