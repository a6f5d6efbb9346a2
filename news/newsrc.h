#pragma once
// The newsrc: which articles of which newsgroups the user has read, and which
// groups are subscribed. Loaded once before a news operation, changed in
// memory by the worker threads while articles arrive, and written back at
// the end with the previous file kept as "<name>.old".
//
// File format, one line per group in file order, text mode (CR LF on disk):
//   comp.lang.c: 1-1042,1044,1050-1077
//   alt.test! 0
// ':' marks a subscribed group, '!' an unsubscribed one; a group without
// read marks is written with the single range "0".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file_stream.h"
#include "base/mutex.h"

// Article numbers read from the file are cut to the range of signed 32-bit
// numbers, as the servers number them.
inline constexpr long kMaxArticleNumber = 2147483647L;

// One run of article numbers marked read: low <= high, both >= 1.
struct ReadRange {
  long low = 0;
  long high = 0;

  friend bool operator==(const ReadRange&, const ReadRange&) = default;
};

// One newsgroup of the newsrc. ranges lists the numbers marked read,
// ascending, with at least one unread number between two ranges.
struct NewsrcGroup {
  std::string name;  // as read or added; compared ignoring ASCII case
  std::vector<ReadRange> ranges;
  bool isSubscribed = false;
};

// The process-wide newsrc model. Owns its groups. Every operation takes the
// object's re-entrant lock for its duration, so any thread may call any
// operation at any time. Groups are only ever appended, never removed.
//
// Group names are looked up ignoring ASCII case everywhere, but stored and
// written as first seen.
class Newsrc {
 public:
  Newsrc();
  ~Newsrc();
  Newsrc(const Newsrc&) = delete;
  Newsrc& operator=(const Newsrc&) = delete;

  // Remembers path as the file to write back and loads its groups, appending
  // them to those already held. The second line of a name is dropped
  // ("groupname %s found twice in\n\t%s - second occurence removed\n" on
  // standard error). A line that gives no group is kept as it is and
  // written back in its place: a name holding ',' ("ill groupname in %s:
  // %s\n"), a line that begins with a blank, a tab, ':' or '!' (said once
  // per file: "%s: %ld line%s not understood, kept as written (first: line
  // %ld)\n"), and, silently, an empty or blank line. Unreadable text inside
  // a range list ends that list; the ranges before it stay. Afterwards the
  // newsrc is loaded
  // and clean. Returns false, after writing "cannot open %s\n" to standard
  // error, when the file cannot be opened. When it does not exist, the
  // newsrc is then loaded but empty, so groups added later are written to a
  // new file. When it exists but cannot be opened (no permission, no
  // descriptor left), or a read error comes inside it, the newsrc stays
  // unloaded, so write() never replaces the file with the part read.
  [[nodiscard]] bool read(const std::string& path);

  // Writes the groups back to the file given to read() if the newsrc is
  // loaded, holds a group and changed since read() (and since the last
  // write); otherwise writes nothing and returns true. The new contents go
  // to a temporary file in the same directory, which is flushed to disk and
  // renamed over the newsrc; the first write after read() links (or
  // copies) the previous file to "<name>.old" before, so that the backup
  // stays the file as read, however often the run writes. A crash at any
  // moment leaves the old or the new newsrc complete. Returns false, after
  // writing "cannot write %s\n" to standard error, when the new file cannot
  // be made; the newsrc on disk is then unchanged. The newsrc stays dirty.
  [[nodiscard]] bool write();

  // The file's contents as write() would write them now, and the version
  // of the marks they hold (it grows with every change).
  struct Snapshot {
    std::string contents;  // all but the listed groups
    long listedBytes = 0;  // the listed groups' lines to write after it
    std::uint64_t version = 0;
  };
  // None when write() would write nothing.
  std::optional<Snapshot> snapshot();
  // Writes snapshot to the file as write() does, without a message; true
  // without writing when a snapshot as new or newer was written already,
  // so a late writer never puts older marks over newer ones. False with
  // errno set when the file could not be replaced.
  [[nodiscard]] bool writeSnapshot(const Snapshot& snapshot);

  // A copy of the group named name (ignoring case), or none.
  std::optional<NewsrcGroup> find(std::string_view name);
  bool contains(std::string_view name);

  // Appends a group without read marks and sets dirty. Returns false, and
  // changes nothing, when a group of that name (ignoring case) exists, or
  // when the file could not give the name back: an empty name, or one
  // holding ':', '!', ',', a blank, a tab, a line feed or a NUL (read back,
  // "a:b" would become the subscribed group "a").
  bool addGroup(std::string_view name, bool isSubscribed);

  // Appends an unsubscribed group without read marks from a new-groups
  // listing, which may name millions: it is kept in a file of its own (in
  // memory up to kListedGroupsMemoryBytes), written back after the other
  // groups, and is neither looked up nor walked in this run (find and
  // contains do not see it, so callers test contains first, and a name
  // that a listing gives twice is written twice). Sets dirty. False, and
  // nothing changes, for a name the file could not give back (see
  // addGroup) or when the group could not be stored (errno set).
  bool addListedGroup(std::string_view name);

  // The first subscribed group in file order, or none.
  std::optional<std::string> firstSubscribed();
  // The next subscribed group after the named one in file order; none at
  // the end or when no group has that name.
  std::optional<std::string> nextSubscribed(std::string_view name);

  // Brings the read marks in line with the server's low-water mark low and
  // high-water mark high: when the marks reach beyond high (by more than 4
  // when high > 100) the server's numbering was reset and all marks go;
  // then everything below low counts as read, and the marks above it stay.
  // Does not set dirty. Nothing happens for an unknown group.
  void setBounds(std::string_view name, long low, long high);

  // If the first range begins at or below low, the number after it;
  // otherwise low. After setBounds with the same low this is the first
  // unread article at or above low. An unknown group gives low.
  long firstUnread(std::string_view name, long low);

  // The first number at or after number (at least 1) that isRead() does not
  // report as read, found in time proportional to the number of ranges, so
  // a walk over the unread articles skips each read range at once. An
  // unknown group gives number (at least 1). The result may lie above the
  // server's high-water mark.
  long nextUnread(std::string_view name, long number);

  // Whether number is marked read. Numbers of 0 or less count as read; an
  // unknown group has nothing else marked.
  bool isRead(std::string_view name, long number);

  // Marks number read in a subscribed group and sets dirty. Does nothing for
  // an unknown or unsubscribed group, or a number already read (dirty then
  // stays as it was), so cross-posts into unsubscribed groups are not
  // recorded.
  void markRead(std::string_view name, long number);

  // markRead() for every number from low to high (none when low > high), in
  // time proportional to the number of ranges.
  void markRangeRead(std::string_view name, long low, long high);

  // Marks everything below limit = high - keep + 1 (at least 1 and at least
  // low) read through setBounds(name, limit, high), so that at most keep
  // articles at the top stay as they were. Sets dirty. Nothing happens for
  // an unknown group.
  void catchUp(std::string_view name, long low, long high, long keep);

  bool isDirty();
  bool isLoaded();
  std::string fileName();
  std::size_t groupCount();

 private:
  // Case-insensitive hashing and comparison of group names for the index.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const;
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  // A group with its place in file order.
  struct Record {
    NewsrcGroup group;
    std::size_t position = 0;
  };

  // The group's record (through the one-entry cache), or nullptr.
  // Requires: mutex_ held.
  Record* lookup(std::string_view name);
  // Reads the groups of the open file. Returns false on a read error.
  // Requires: mutex_ held.
  bool readGroupLines(FileStream* file, const std::string& path);
  // What reading one file has met so far.
  struct ReadProgress {
    const std::string& path;
    long lineNumber = 0;
    long notUnderstood = 0;  // lines kept with no message of their own
    long firstNotUnderstood = 0;
  };
  // Parses one line of the file (its LF included, if it has one) and
  // appends its group, or keeps the line. Requires: mutex_ held.
  void readGroupLine(std::string_view line, ReadProgress* progress);
  // Keeps line (without its line end) to be written back after the groups
  // read so far. Requires: mutex_ held.
  void keepLine(std::string_view line);
  // Appends a group. Requires: mutex_ held, no group of that name.
  Record* appendGroup(std::string_view name, bool isSubscribed);
  // Sets dirty and counts a new version. Requires: mutex_ held.
  void markChanged();
  // Copies the first bytes of the listed groups' lines to file. False with
  // errno set when a read or write failed. Requires: mutex_ not held.
  bool copyListedGroups(FileStream* file, long bytes);

  // Held while the file is replaced, apart from mutex_ so that the
  // workers mark on meanwhile; mutex_ may be taken while it is held, never
  // the other way round.
  Mutex writeMutex_;
  // The version of the contents last written, and whether this read's
  // backup is made. Changed under writeMutex_, and by read(), before any
  // write.
  std::atomic<std::uint64_t> writtenVersion_{0};
  std::atomic<bool> hasKeptOld_{false};

  Mutex mutex_;
  // All below: guarded by mutex_.
  bool isDirty_ = false;
  std::uint64_t version_ = 0;
  bool isLoaded_ = false;
  std::string fileName_;
  // File order. The records never move, so the index and the cache may
  // point at them.
  std::vector<std::unique_ptr<Record>> groups_;
  // Keys view the records' own names.
  std::unordered_map<std::string_view, Record*, NameHash, NameEqual> index_;
  // The group found by the last successful lookup: all articles of a group
  // are tested and marked one after another.
  Record* cached_ = nullptr;
  // A line of the file that gives no group, written back before the group
  // that followed it in the file (after all groups when none did).
  struct KeptLine {
    std::size_t beforeGroup = 0;  // the position of the group that follows
    std::string text;
  };
  std::vector<KeptLine> keptLines_;  // in file order
  // The lines of the groups added by addListedGroup ("name! 0\n"), and
  // how many. Guarded by mutex_.
  MemoryStream listed_;
  std::size_t listedCount_ = 0;
};

// The listed groups of a newsrc stay in memory up to this many bytes and
// continue in a temporary file beyond.
inline constexpr std::size_t kListedGroupsMemoryBytes = 1024 * 1024;

// The line of one group as written to the file, without its line end:
// "comp.lang.c: 1-10,12" or "alt.test! 0".
std::string formatNewsrcLine(const NewsrcGroup& group);
