// The newsrc model.
//
// Reading goes line by line: each line is taken whole from the text-mode
// stream and parsed in memory, so a scan can never run on into the next
// line. The ranges of a line become the union of the ranges it lists
// (sorted, touching ranges joined), and every operation keeps them so; the
// read-mark queries therefore use binary search over the ranges.
//
// Writing never truncates the newsrc in place: the new contents go to a
// temporary file beside it, which is flushed to disk, the previous file is
// hard-linked (or copied) to "<name>.old", and the temporary file is renamed
// over the newsrc. A crash at any point leaves a complete old or new file.

#include "news/newsrc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/console.h"
#include "base/file_replace.h"
#include "base/file_stream.h"

namespace {

constexpr int kEnd = -1;  // no character left on the line

// The index is reserved for a file's size divided by this, about the
// length of a group's line.
constexpr std::size_t kTypicalLineBytes = 32;

// The file is read in blocks of this size; a line may span any number of
// blocks.
constexpr std::size_t kReadBlockBytes = 64 * 1024;

bool isBlankOrTab(int c) { return c == ' ' || c == '\t'; }

// The characters that end a group name when the file is read, and ',',
// which the reader refuses in a name; NUL bytes are dropped on reading.
constexpr std::string_view kNameStops(":! \t\n", 5);
constexpr std::string_view kUnwritableInName(":! \t\n,\0", 7);

// Whether the file, once written, gives name back as it is.
bool isWritableName(std::string_view name) {
  return !name.empty() &&
         name.find_first_of(kUnwritableInName) == std::string_view::npos;
}

long clampNumber(long number) {
  return std::clamp(number, -kMaxArticleNumber, kMaxArticleNumber);
}

// Reads a line's characters one by one, like the file stream would.
class LineCursor {
 public:
  explicit LineCursor(std::string_view line) : line_(line) {}

  int peek() const {
    return pos_ < line_.size() ? static_cast<unsigned char>(line_[pos_]) : kEnd;
  }
  int get() {
    int c = peek();
    if (c != kEnd) ++pos_;
    return c;
  }
  void skipBlanksAndTabs() {
    while (isBlankOrTab(peek())) ++pos_;
  }

  // The scan "%*[ \t]%ld": blanks and tabs, then white space, an optional
  // sign and at least one digit. A value beyond the article numbers is cut
  // to them. On failure nothing useful is left on the line anyway.
  bool scanNumber(long* value) {
    skipBlanksAndTabs();
    while (isAsciiSpace(static_cast<char>(peek()))) ++pos_;
    bool isNegative = false;
    if (peek() == '+' || peek() == '-') isNegative = get() == '-';
    if (!isAsciiDigit(static_cast<char>(peek()))) return false;
    long magnitude = 0;
    while (isAsciiDigit(static_cast<char>(peek()))) {
      if (magnitude <= kMaxArticleNumber)
        magnitude = magnitude * 10 + (get() - '0');
      else
        ++pos_;
    }
    magnitude = std::min(magnitude, kMaxArticleNumber);
    *value = isNegative ? -magnitude : magnitude;
    return true;
  }

  // The longest run of characters not in stops, consumed.
  std::string_view takeUntil(std::string_view stops) {
    std::size_t end = line_.find_first_of(stops, pos_);
    if (end == std::string_view::npos) end = line_.size();
    std::string_view run = line_.substr(pos_, end - pos_);
    pos_ = end;
    return run;
  }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

// Adds [range.low, range.high] to the sorted, joined ranges. Returns
// whether a number was added. Requires: 1 <= range.low <= range.high.
bool addRange(std::vector<ReadRange>* ranges, ReadRange range) {
  // The first range that overlaps or touches the new one, if any.
  auto first = std::partition_point(
      ranges->begin(), ranges->end(),
      [&](const ReadRange& r) { return r.high < range.low - 1; });
  if (first != ranges->end() && first->low <= range.low &&
      first->high >= range.high)
    return false;
  auto last = first;
  while (last != ranges->end() && last->low - 1 <= range.high) {
    range.low = std::min(range.low, last->low);
    range.high = std::max(range.high, last->high);
    ++last;
  }
  if (first == last) {
    ranges->insert(first, range);
  } else {
    *first = range;
    ranges->erase(first + 1, last);
  }
  return true;
}

// The range holding number, or end.
std::vector<ReadRange>::const_iterator findRange(
    const std::vector<ReadRange>& ranges, long number) {
  auto after =
      std::upper_bound(ranges.begin(), ranges.end(), number,
                       [](long n, const ReadRange& r) { return n < r.low; });
  if (after == ranges.begin()) return ranges.end();
  auto candidate = after - 1;
  return candidate->high >= number ? candidate : ranges.end();
}

// Parses the range list that follows a group's ':' or '!' mark.
std::vector<ReadRange> parseRanges(LineCursor* cursor) {
  std::vector<ReadRange> ranges;
  // The writer puts one blank after the mark. A list that follows the mark
  // directly must keep its first digit, so a digit is not taken as that
  // blank.
  int last =
      isAsciiDigit(static_cast<char>(cursor->peek())) ? ':' : cursor->get();
  while (last != '\n' && last != kEnd) {
    long a = 0;
    if (!cursor->scanNumber(&a)) break;
    a = std::max(a, 0L);
    ReadRange range{a, a};
    last = cursor->get();
    if (last == '-') {
      long b = 0;
      if (!cursor->scanNumber(&b)) break;
      b = std::max(b, 0L);
      range = ReadRange{std::min(a, b), std::max(a, b)};
      if (range.low == 0) range.low = 1;
      last = cursor->get();
    }
    // A list item whose first number is 0 stands for "nothing read".
    if (a == 0) continue;
    // Any other character separates ranges (',' as written).
    addRange(&ranges, range);
  }
  return ranges;
}

void appendNumber(std::string* out, long number) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  out->append(digits, result.ptr);
}

void appendNewsrcLine(const NewsrcGroup& group, std::string* out) {
  out->append(group.name);
  out->push_back(group.isSubscribed ? ':' : '!');
  out->push_back(' ');
  if (group.ranges.empty()) {
    out->push_back('0');
    return;
  }
  bool isFirst = true;
  for (const ReadRange& range : group.ranges) {
    if (!isFirst) out->push_back(',');
    isFirst = false;
    appendNumber(out, range.low);
    if (range.high != range.low) {
      out->push_back('-');
      appendNumber(out, range.high);
    }
  }
}

}  // namespace

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;

// The eight bytes at p with A-Z as a-z, without a branch per byte: a byte
// below 0x80 is upper case when adding 0x3f carries into its top bit and
// adding 0x25 does not (0x41 <= b <= 0x5a).
std::uint64_t lowerWord(const char* p, std::size_t count) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, count);
  const std::uint64_t low = word & (kEveryByte * 0x7f);
  const std::uint64_t isUpper = (low + kEveryByte * 0x3f) &
                                ~(low + kEveryByte * 0x25) & ~word &
                                (kEveryByte * 0x80);
  return word | (isUpper >> 2);
}

}  // namespace

std::size_t Newsrc::NameHash::operator()(std::string_view name) const {
  // Eight lower-cased bytes at a time: a newsrc of 100 000 groups is
  // hashed once per group when it is read, and again at every lookup.
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ name.size();
  const char* p = name.data();
  std::size_t left = name.size();
  for (; left >= 8; p += 8, left -= 8) {
    h = (h ^ lowerWord(p, 8)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (left > 0) {
    h = (h ^ lowerWord(p, left)) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

bool Newsrc::NameEqual::operator()(std::string_view a,
                                   std::string_view b) const {
  return equalsIgnoringAsciiCase(a, b);
}

std::string formatNewsrcLine(const NewsrcGroup& group) {
  std::string line;
  appendNewsrcLine(group, &line);
  return line;
}

Newsrc::Newsrc() = default;
Newsrc::~Newsrc() = default;

bool Newsrc::read(const std::string& path) {
  MutexLock lock(mutex_);
  // The next write makes the backup of this file.
  writtenVersion_.store(version_);
  hasKeptOld_.store(false);
  fileName_ = path;
  FileStream file;
  if (!file.open(path.c_str(), FileStream::kRead, false, false)) {
    // Only a file that does not exist may be started anew: one that exists
    // but cannot be opened now (no permission, no descriptor left) would be
    // replaced by the groups added during the run, and its subscriptions
    // would be gone.
    bool isMissing = errno == ENOENT;
    printToDescriptor(2, "cannot open %s\n", path.c_str());
    if (isMissing) isLoaded_ = true;
    return false;
  }
  // Room for the groups of the file at once (lines of a few dozen bytes),
  // rather than growing the index step by step.
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && info.st_size > 0) {
    index_.reserve(index_.size() +
                   static_cast<std::size_t>(info.st_size) / kTypicalLineBytes);
  }
  if (!readGroupLines(&file, path)) {
    // Written back, the newsrc would lose the groups not read.
    printToDescriptor(2, "cannot open %s\n", path.c_str());
    return false;
  }
  file.close();
  isLoaded_ = true;
  isDirty_ = false;
  return true;
}

bool Newsrc::readGroupLines(FileStream* file, const std::string& path) {
  ReadProgress progress{path};
  std::vector<char> block(kReadBlockBytes);
  std::string pending;  // the start of a line that goes on in the next block
  for (;;) {
    ssize_t got = file->read(block.data(), block.size());
    if (got < 0) return false;
    if (got == 0) break;
    std::string_view data(block.data(), static_cast<std::size_t>(got));
    for (;;) {
      std::size_t end = data.find('\n');
      std::string_view piece =
          data.substr(0, end == std::string_view::npos ? end : end + 1);
      // NUL bytes are dropped, as the stream's line reader does.
      bool hasNul = piece.find('\0') != std::string_view::npos;
      if (pending.empty() && !hasNul && end != std::string_view::npos) {
        readGroupLine(piece, &progress);
      } else {
        for (char c : piece)
          if (c != '\0') pending.push_back(c);
        if (end == std::string_view::npos) break;
        readGroupLine(pending, &progress);
        pending.clear();
      }
      data.remove_prefix(piece.size());
      if (data.empty()) break;
    }
  }
  if (!pending.empty()) readGroupLine(pending, &progress);
  if (progress.notUnderstood > 0) {
    printToDescriptor(2,
                      "%s: %ld line%s not understood, kept as written "
                      "(first: line %ld)\n",
                      path.c_str(), progress.notUnderstood,
                      progress.notUnderstood == 1 ? "" : "s",
                      progress.firstNotUnderstood);
  }
  return true;
}

void Newsrc::readGroupLine(std::string_view line, ReadProgress* progress) {
  ++progress->lineNumber;
  const std::string& path = progress->path;
  LineCursor cursor(line);
  std::string_view name = cursor.takeUntil(kNameStops);
  cursor.skipBlanksAndTabs();
  if (name.empty()) {
    // Lines that begin with ':', '!', a blank, a tab or a line end give no
    // group. Mended: they stay in the file, since a reader or the user may
    // have meant something by them; only an empty line goes unremarked.
    keepLine(line);
    const int next = cursor.peek();
    if (next != '\n' && next != kEnd) {
      if (progress->notUnderstood++ == 0)
        progress->firstNotUnderstood = progress->lineNumber;
    }
    return;
  }
  if (name.find(',') != std::string_view::npos) {
    printToDescriptor(2, "ill groupname in %s: %s\n", path.c_str(),
                      std::string(name).c_str());
    keepLine(line);
    return;
  }
  if (lookup(name) != nullptr) {
    printToDescriptor(2,
                      "groupname %s found twice in\n\t%s - second occurence "
                      "removed\n",
                      std::string(name).c_str(), path.c_str());
    return;
  }
  Record* record = appendGroup(name, false);
  int mark = cursor.peek();
  if (mark != ':' && mark != '!') {
    // A name alone: subscribed, nothing read.
    record->group.isSubscribed = true;
    return;
  }
  cursor.get();
  record->group.isSubscribed = mark == ':';
  record->group.ranges = parseRanges(&cursor);
}

void Newsrc::keepLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  keptLines_.push_back(KeptLine{groups_.size(), std::string(line)});
}

std::optional<Newsrc::Snapshot> Newsrc::snapshot() {
  MutexLock lock(mutex_);
  if (fileName_.empty() || (groups_.empty() && listedCount_ == 0) ||
      !isLoaded_ || !isDirty_)
    return std::nullopt;
  Snapshot snapshot;
  snapshot.version = version_;
  snapshot.listedBytes = listedCount_ == 0 ? 0 : listed_.size();
  std::string& contents = snapshot.contents;
  auto kept = keptLines_.begin();
  for (std::size_t i = 0; i <= groups_.size(); ++i) {
    for (; kept != keptLines_.end() && kept->beforeGroup <= i; ++kept) {
      contents.append(kept->text);
      contents.push_back('\n');
    }
    if (i == groups_.size()) break;
    appendNewsrcLine(groups_[i]->group, &contents);
    contents.push_back('\n');
  }
  return snapshot;
}

bool Newsrc::writeSnapshot(const Snapshot& snapshot) {
  const std::string path = fileName();
  MutexLock writing(writeMutex_);
  if (snapshot.version <= writtenVersion_.load()) return true;
  const auto writeContents = [this, &snapshot](FileStream* file) {
    const std::string& contents = snapshot.contents;
    if (file->write(contents.data(), contents.size()) !=
        static_cast<ssize_t>(contents.size()))
      return false;
    return copyListedGroups(file, snapshot.listedBytes);
  };
  // A newsrc in HOME may be a link on purpose: it is replaced at its target.
  if (!replaceFileWith(path, writeContents,
                       FileReplaceOptions{.isBinary = false,
                                          .keepsOld = !hasKeptOld_.load(),
                                          .followsLinks = true})) {
    if (errno == 0) errno = EIO;
    return false;
  }
  writtenVersion_.store(snapshot.version);
  hasKeptOld_.store(true);
  return true;
}

bool Newsrc::copyListedGroups(FileStream* file, long bytes) {
  std::vector<char> chunk(kReadBlockBytes);
  for (long done = 0; done < bytes;) {
    ssize_t got = 0;
    {
      // The listing may go on meanwhile: only the lines of the snapshot
      // are copied, a chunk at a time.
      MutexLock lock(mutex_);
      if (listed_.seek(done, SEEK_SET) != done) return false;
      const std::size_t wanted = static_cast<std::size_t>(
          std::min<long>(bytes - done, static_cast<long>(chunk.size())));
      got = listed_.read(chunk.data(), wanted);
      (void)listed_.seek(0, SEEK_END);  // the next group is appended
    }
    if (got <= 0) return false;
    if (file->write(chunk.data(), static_cast<std::size_t>(got)) != got)
      return false;
    done += got;
  }
  return true;
}

bool Newsrc::write() {
  const std::optional<Snapshot> now = snapshot();
  if (!now || writeSnapshot(*now)) return true;
  const int saved = errno;
  printToDescriptor(2, "cannot write %s\n", fileName().c_str());
  errno = saved;
  return false;
}

Newsrc::Record* Newsrc::lookup(std::string_view name) {
  if (cached_ != nullptr && NameEqual()(cached_->group.name, name))
    return cached_;
  auto found = index_.find(name);
  cached_ = found == index_.end() ? nullptr : found->second;
  return cached_;
}

Newsrc::Record* Newsrc::appendGroup(std::string_view name, bool isSubscribed) {
  auto record = std::make_unique<Record>();
  record->group.name = std::string(name);
  record->group.isSubscribed = isSubscribed;
  record->position = groups_.size();
  Record* added = record.get();
  groups_.push_back(std::move(record));
  index_.emplace(std::string_view(added->group.name), added);
  markChanged();
  return added;
}

void Newsrc::markChanged() {
  isDirty_ = true;
  ++version_;
}

std::optional<NewsrcGroup> Newsrc::find(std::string_view name) {
  MutexLock lock(mutex_);
  Record* record = lookup(name);
  if (record == nullptr) return std::nullopt;
  return record->group;
}

bool Newsrc::contains(std::string_view name) {
  MutexLock lock(mutex_);
  return lookup(name) != nullptr;
}

bool Newsrc::addGroup(std::string_view name, bool isSubscribed) {
  MutexLock lock(mutex_);
  // The names come from servers and the commands file. Written into the
  // file, one the reader takes apart differently would turn into another
  // group, maybe subscribed and with marks of its own.
  if (!isWritableName(name)) return false;
  // Callers test contains() first, but two threads may both have tested.
  if (lookup(name) != nullptr) return false;
  appendGroup(name, isSubscribed);
  return true;
}

bool Newsrc::addListedGroup(std::string_view name) {
  MutexLock lock(mutex_);
  if (!isWritableName(name)) return false;
  if (!listed_.isOpen()) (void)listed_.openTemp(4096, kListedGroupsMemoryBytes);
  std::string line(name);
  line.append("! 0\n");
  const long before = listed_.size();
  if (listed_.write(line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    // Nothing half written stays: the file would not read back.
    const int saved = errno;
    (void)listed_.truncate(before);
    errno = saved;
    return false;
  }
  ++listedCount_;
  markChanged();
  return true;
}

std::optional<std::string> Newsrc::firstSubscribed() {
  MutexLock lock(mutex_);
  for (const auto& record : groups_)
    if (record->group.isSubscribed) return record->group.name;
  return std::nullopt;
}

std::optional<std::string> Newsrc::nextSubscribed(std::string_view name) {
  MutexLock lock(mutex_);
  Record* current = lookup(name);
  if (current == nullptr) return std::nullopt;
  for (std::size_t i = current->position + 1; i < groups_.size(); ++i)
    if (groups_[i]->group.isSubscribed) return groups_[i]->group.name;
  return std::nullopt;
}

void Newsrc::setBounds(std::string_view name, long low, long high) {
  MutexLock lock(mutex_);
  Record* record = lookup(name);
  if (record == nullptr) return;
  low = clampNumber(low);
  high = clampNumber(high);
  std::vector<ReadRange>& ranges = record->group.ranges;
  // Marks beyond the server's last article: the group was renumbered. A
  // few articles of slack allow for a server that lowered its high-water
  // mark after cancels.
  long highest = high > 100 ? high + 4 : high;
  const std::vector<ReadRange> before = ranges;
  if (!ranges.empty() && ranges.back().high > highest) ranges.clear();
  auto firstKept =
      std::find_if(ranges.begin(), ranges.end(),
                   [&](const ReadRange& r) { return r.high >= low; });
  ranges.erase(ranges.begin(), firstKept);
  if (!ranges.empty() && ranges.front().low <= low)
    ranges.front().low = 1;
  else if (low > 1)
    ranges.insert(ranges.begin(), ReadRange{1, low - 1});
  // Not dirty by itself, but a later write must not take the file for
  // current.
  if (ranges != before) ++version_;
}

long Newsrc::firstUnread(std::string_view name, long low) {
  MutexLock lock(mutex_);
  Record* record = lookup(name);
  if (record == nullptr || record->group.ranges.empty()) return low;
  const ReadRange& first = record->group.ranges.front();
  return first.low <= low ? first.high + 1 : low;
}

long Newsrc::nextUnread(std::string_view name, long number) {
  MutexLock lock(mutex_);
  number = std::max(number, 1L);
  Record* record = lookup(name);
  if (record == nullptr || number > kMaxArticleNumber) return number;
  const std::vector<ReadRange>& ranges = record->group.ranges;
  auto holding = findRange(ranges, number);
  // Two ranges never touch, so the number after one is unread.
  return holding == ranges.end() ? number : holding->high + 1;
}

bool Newsrc::isRead(std::string_view name, long number) {
  MutexLock lock(mutex_);
  if (number <= 0) return true;
  Record* record = lookup(name);
  if (record == nullptr || number > kMaxArticleNumber) return false;
  const std::vector<ReadRange>& ranges = record->group.ranges;
  return findRange(ranges, number) != ranges.end();
}

void Newsrc::markRead(std::string_view name, long number) {
  markRangeRead(name, number, number);
}

void Newsrc::markRangeRead(std::string_view name, long low, long high) {
  MutexLock lock(mutex_);
  low = std::max(low, 1L);  // numbers of 0 or less count as read already
  high = std::min(high, kMaxArticleNumber);
  if (low > high) return;
  Record* record = lookup(name);
  if (record == nullptr || !record->group.isSubscribed) return;
  if (addRange(&record->group.ranges, ReadRange{low, high})) markChanged();
}

void Newsrc::catchUp(std::string_view name, long low, long high, long keep) {
  MutexLock lock(mutex_);
  if (lookup(name) == nullptr) return;
  long limit = clampNumber(high) - clampNumber(keep) + 1;
  if (limit <= 0) limit = 1;
  if (limit < low) limit = low;
  setBounds(name, limit, high);
  markChanged();
}

bool Newsrc::isDirty() {
  MutexLock lock(mutex_);
  return isDirty_;
}

bool Newsrc::isLoaded() {
  MutexLock lock(mutex_);
  return isLoaded_;
}

std::string Newsrc::fileName() {
  MutexLock lock(mutex_);
  return fileName_;
}

std::size_t Newsrc::groupCount() {
  MutexLock lock(mutex_);
  return groups_.size() + listedCount_;
}
