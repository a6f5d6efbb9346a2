/*
 * Checks a Newsrc from the text of its file to the text it writes back, and the lookups, read
 * marks and walks over groups in between. The usual path is to write a file into a temporary
 * directory, read it, change marks or groups, then compare the formatted line, the rewritten file
 * or its backup byte for byte. Messages go to descriptor 2, so tests that expect one, or expect
 * silence, hold an OutputCapture around the call. Tables of cases mostly build a new Newsrc for
 * each row, so no row depends on the marks of another. Failures of the system are provoked by
 * lowering limits of the whole process, which small guard classes put back when their scope ends.
 * Two tests mark from other threads and join them before looking at the final result.
 */
#include "news/newsrc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/file_stream.h"
#include "base/thread.h"
#include "gtest/gtest.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The ranges part of a group's written line ("1-10,12"), or "none".
std::string rangesOf(Newsrc& newsrc, const std::string& name) {
  // An unknown group gives "none", which no range list can look like, so a comparison fails with a
  // readable text instead of a crash.
  std::optional<NewsrcGroup> group = newsrc.find(name);
  if (!group) return "none";
  std::string line = formatNewsrcLine(*group);
  // The written line is the name, its mark, one space and the ranges, and a name holds no space,
  // so the first space is the border. "g: 1-10,12" has it at 2, and the text from 3 on is
  // "1-10,12".
  return line.substr(line.find(' ') + 1);
}

// A newsrc loaded from one file holding contents.
class NewsrcFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("newsrc"); }

  // Writes and reads the file in one go, keeping the messages for the test to compare. A failed
  // ASSERT here ends only this helper; the test that called it runs on.
  void load(const std::string& contents) {
    dir_.write("newsrc", contents);
    OutputCapture capture(2);
    ASSERT_TRUE(newsrc_.read(path()));
    errors_ = capture.text();
  }

  // The names of the files in the directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order; sorting makes the list comparable with a
    // literal one.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  Newsrc newsrc_;
  // What read() printed during load(); empty when the file was taken without complaint.
  std::string errors_;
};

// --- Reading -------------------------------------------------------------

TEST(NewsrcRead, ParsesLinesAsTheWriterWouldWriteThem) {
  struct Case {
    const char* file;
    const char* name;
    const char* line;  // as written back; nullptr: the group is dropped
  };
  // With zero the order of the ends matters: 5-0 is turned round and cut to 1-5, while 0-5 and
  // -3-5 start below 1 and mark nothing. In 3--5 the second end is -5, so it too is turned round
  // and cut, to 1-3. A number too large becomes 2147483647, the highest article number. In "1 - 4"
  // the space counts as a separator and the lone dash then ends the list, which leaves 1.
  const Case cases[] = {
      // Written lines come back unchanged.
      {"comp.lang.c: 1-100,102\r\n", "comp.lang.c", "comp.lang.c: 1-100,102"},
      {"alt.test! 0\r\n", "alt.test", "alt.test! 0"},
      {"alt.test!\r\n", "alt.test", "alt.test! 0"},
      {"alt.test! 1-3\r\n", "alt.test", "alt.test! 1-3"},
      // A name alone is subscribed; so is one followed by anything but a mark.
      {"comp.lang.c\r\n", "comp.lang.c", "comp.lang.c: 0"},
      {"comp.lang.c x 1-5\r\n", "comp.lang.c", "comp.lang.c: 0"},
      {"comp.lang.c \t: 1-5\r\n", "comp.lang.c", "comp.lang.c: 1-5"},
      // Reversed ends, zeros and negative numbers.
      {"comp.lang.c: 5-1\r\n", "comp.lang.c", "comp.lang.c: 1-5"},
      {"comp.lang.c: 5-0\r\n", "comp.lang.c", "comp.lang.c: 1-5"},
      {"comp.lang.c: 0-5\r\n", "comp.lang.c", "comp.lang.c: 0"},
      {"comp.lang.c: 0\r\n", "comp.lang.c", "comp.lang.c: 0"},
      {"comp.lang.c: 0,7\r\n", "comp.lang.c", "comp.lang.c: 7"},
      {"comp.lang.c: -3-5\r\n", "comp.lang.c", "comp.lang.c: 0"},
      {"comp.lang.c: 3--5\r\n", "comp.lang.c", "comp.lang.c: 1-3"},
      {"comp.lang.c: 9999999999\r\n", "comp.lang.c", "comp.lang.c: 2147483647"},
      // Overlapping and touching ranges are joined.
      {"comp.lang.c: 1-10,5-20,22\r\n", "comp.lang.c", "comp.lang.c: 1-20,22"},
      {"comp.lang.c: 1-10,11-12\r\n", "comp.lang.c", "comp.lang.c: 1-12"},
      {"comp.lang.c: 1-100,5-10\r\n", "comp.lang.c", "comp.lang.c: 1-100"},
      // Ranges out of order keep exactly the numbers listed.
      {"comp.lang.c: 20-30,1-5\r\n", "comp.lang.c", "comp.lang.c: 1-5,20-30"},
      {"comp.lang.c: 10-20,1-9\r\n", "comp.lang.c", "comp.lang.c: 1-20"},
      // Any single character separates ranges; other text ends the list.
      {"comp.lang.c: 1;3 5\r\n", "comp.lang.c", "comp.lang.c: 1,3,5"},
      {"comp.lang.c: 1 - 4\r\n", "comp.lang.c", "comp.lang.c: 1"},
      {"comp.lang.c: 1-10 x\r\n", "comp.lang.c", "comp.lang.c: 1-10"},
      {"comp.lang.c: 1-10,x,12\r\n", "comp.lang.c", "comp.lang.c: 1-10"},
      {"comp.lang.c: 1-x\r\n", "comp.lang.c", "comp.lang.c: 0"},
      // A list right after the mark keeps its first digit.
      {"comp.lang.c:1-5\r\n", "comp.lang.c", "comp.lang.c: 1-5"},
      {"comp.lang.c!12\r\n", "comp.lang.c", "comp.lang.c! 12"},
      {"comp.lang.c:\r\n", "comp.lang.c", "comp.lang.c: 0"},
      // LF alone, a last line without line end, a final Ctrl-Z.
      {"comp.lang.c: 1-3\n", "comp.lang.c", "comp.lang.c: 1-3"},
      {"comp.lang.c: 1-3", "comp.lang.c", "comp.lang.c: 1-3"},
      {"comp.lang.c", "comp.lang.c", "comp.lang.c: 0"},
      {"comp.lang.c:", "comp.lang.c", "comp.lang.c: 0"},
      {"comp.lang.c: 1-3\r\n\x1a", "comp.lang.c", "comp.lang.c: 1-3"},
      // Names keep their spelling.
      {"Comp.Lang.C: 4\r\n", "comp.lang.c", "Comp.Lang.C: 4"},
      // No group (the line is kept for the write, see below).
      {"\r\n", "comp.lang.c", nullptr},
      {"  \t\r\n", "comp.lang.c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    dir.write("newsrc", c.file);
    Newsrc newsrc;
    OutputCapture capture(2);
    EXPECT_TRUE(newsrc.read(dir.file("newsrc")));
    // None of these forms is worth a message, not even a list that breaks off at other text.
    EXPECT_EQ("", capture.text());
    std::optional<NewsrcGroup> group = newsrc.find(c.name);
    // A row without a line expects no group at all; the count shows that the line did not become a
    // group under some other name.
    if (c.line == nullptr) {
      EXPECT_FALSE(group.has_value());
      EXPECT_EQ(0u, newsrc.groupCount());
      continue;
    }
    ASSERT_TRUE(group.has_value());
    // The lookup uses lower case while the line has the spelling of the file, so the row with
    // Comp.Lang.C checks both: case is ignored in finding and kept in writing.
    EXPECT_EQ(c.line, formatNewsrcLine(*group));
    EXPECT_EQ(1u, newsrc.groupCount());
  }
}

// Number scans in the manner of strtol skip white space, line ends included. Each first line here
// stops where a scan might want more, and each second line starts with a digit, so a scan that ran
// on would take the 123 of "123.group" as a read article of a.b.
TEST(NewsrcRead, ScansNeverReachIntoTheNextLine) {
  struct Case {
    const char* file;
    const char* first;
    const char* secondName;
    const char* second;
  };
  // A range without its second end marks nothing: "1-" followed by "9x" on the next line gives 0,
  // neither 1 nor 1-9.
  const Case cases[] = {
      {"a.b: 1-10   \r\n123.group: 7\r\n", "a.b: 1-10", "123.group",
       "123.group: 7"},
      {"a.b: 1-10\t\r\n9x: 3\r\n", "a.b: 1-10", "9x", "9x: 3"},
      {"a.b: 1-10,\r\n9x: 3\r\n", "a.b: 1-10", "9x", "9x: 3"},
      {"a.b: 1-\r\n9x: 3\r\n", "a.b: 0", "9x", "9x: 3"},
      {"a.b: \r\n9x: 3\r\n", "a.b: 0", "9x", "9x: 3"},
      {"a.b!\r\n9x! 3\r\n", "a.b! 0", "9x", "9x! 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    dir.write("newsrc", c.file);
    Newsrc newsrc;
    ASSERT_TRUE(newsrc.read(dir.file("newsrc")));
    // Exactly two groups: the second line was neither swallowed by the first nor split.
    ASSERT_EQ(2u, newsrc.groupCount());
    std::optional<NewsrcGroup> first = newsrc.find("a.b");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(c.first, formatNewsrcLine(*first));
    std::optional<NewsrcGroup> second = newsrc.find(c.secondName);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(c.second, formatNewsrcLine(*second));
  }
}

TEST_F(NewsrcFile, ReportsBadNamesAndSecondOccurrences) {
  // alt.test comes twice in different case. The first line wins, so its marks stay 1-3 and the 9
  // is dropped, while the message shows the spelling of the second. The blank line between them
  // draws no message.
  load("comp,lang: 1-5\r\nalt.test: 1-3\r\n\r\nALT.Test: 9\r\nok: 2\r\n");
  EXPECT_EQ("ill groupname in " + path() +
                ": comp,lang\n"
                "groupname ALT.Test found twice in\n\t" +
                path() + " - second occurence removed\n",
            errors_);
  EXPECT_EQ(2u, newsrc_.groupCount());
  EXPECT_FALSE(newsrc_.contains("comp,lang"));
  EXPECT_EQ("1-3", rangesOf(newsrc_, "alt.test"));
  EXPECT_EQ("2", rangesOf(newsrc_, "ok"));
}

TEST_F(NewsrcFile, KeepsLinesThatGiveNoGroupInTheirPlace) {
  // Four lines count as not understood: the two indented ones, ":colon" and "!bang". The blank
  // line is not counted, and the name with a comma has a message of its own. The last line has no
  // line end, so the write must add one before the new group can follow.
  const std::string original =
      "  comp.indented: 1-500\r\n"
      "a: 1-3\r\n"
      "\tb.tabbed: 7\r\n"
      ":colon\r\n"
      "\r\n"
      "comp,lang: 1-5\r\n"
      "b! 4\r\n"
      "!bang";
  load(original);
  // One message for all the lines not understood; the ill name has its own.
  EXPECT_EQ("ill groupname in " + path() + ": comp,lang\n" + path() +
                ": 4 lines not understood, kept as written (first: line 1)\n",
            errors_);
  EXPECT_EQ(2u, newsrc_.groupCount());
  EXPECT_FALSE(newsrc_.contains("comp.indented"));
  // Without a change write() would leave the file alone, and the kept lines would prove nothing.
  newsrc_.markRead("a", 4);
  ASSERT_TRUE(newsrc_.addGroup("new.group", false));
  ASSERT_TRUE(newsrc_.write());
  EXPECT_EQ(
      "  comp.indented: 1-500\r\n"
      "a: 1-4\r\n"
      "\tb.tabbed: 7\r\n"
      ":colon\r\n"
      "\r\n"
      "comp,lang: 1-5\r\n"
      "b! 4\r\n"
      "!bang\r\n"
      "new.group! 0\r\n",
      dir_.read("newsrc"));
  // Read again, the same lines are kept again and nothing else changes.
  Newsrc again;
  OutputCapture capture(2);
  ASSERT_TRUE(again.read(path()));
  // The groups are a, b and the added new.group; the kept lines again give none.
  EXPECT_EQ(3u, again.groupCount());
}

TEST_F(NewsrcFile, SaysNothingForEmptyLines) {
  // One line is empty and one holds a single space. Both are kept as they are for the write, but
  // unlike other lines without a group they are not reported.
  load("a: 1\r\n\r\n \r\nb: 2\r\n");
  EXPECT_EQ("", errors_);
  EXPECT_EQ(2u, newsrc_.groupCount());
  newsrc_.markRead("b", 3);
  ASSERT_TRUE(newsrc_.write());
  EXPECT_EQ("a: 1\r\n\r\n \r\nb: 2-3\r\n", dir_.read("newsrc"));
}

TEST_F(NewsrcFile, ReadsLinesLongerThanAnyBuffer) {
  std::string line = "huge.group: ";
  // Only even numbers, so no two ranges touch and none are joined: 60000 entries stay 60000
  // ranges, the last at 2 * 60000 = 120000. The line comes to about 364,000 characters.
  for (int i = 1; i <= 60000; ++i) line += std::to_string(2 * i) + ",";
  // The comma after the last number becomes the CR; the LF comes with the load() below.
  line.back() = '\r';
  load(line + "\nnext: 5\r\n");
  std::optional<NewsrcGroup> group = newsrc_.find("huge.group");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(60000u, group->ranges.size());
  EXPECT_EQ((ReadRange{120000, 120000}), group->ranges.back());
  EXPECT_EQ("5", rangesOf(newsrc_, "next"));
}

TEST_F(NewsrcFile, ReadsEveryLineOfALongFile) {
  // Line ends fall at every offset of the read blocks, CR and LF split too.
  std::string contents;
  // Every third line ends in LF alone and every seventh group is unsubscribed, so line lengths and
  // line ends keep shifting against the read blocks.
  for (int i = 1; i <= 20000; ++i)
    contents += "group" + std::to_string(i) + (i % 7 ? ": 1-" : "! 1-") +
                std::to_string(i) + (i % 3 ? "\r\n" : "\n");
  load(contents);
  ASSERT_EQ(20000u, newsrc_.groupCount());
  for (int i = 1; i <= 20000; ++i) {
    // A range of one number is written without a dash: group1 was read as "1-1" and comes back as
    // "1".
    std::string expected =
        "group" + std::to_string(i) + (i % 7 ? ": " : "! ") +
        (i == 1 ? std::string("1") : "1-" + std::to_string(i));
    std::optional<NewsrcGroup> group =
        newsrc_.find("GROUP" + std::to_string(i));
    // ASSERT ends the test at the first wrong group; EXPECT could print thousands of failures
    // after one slip in a line.
    ASSERT_TRUE(group.has_value()) << i;
    ASSERT_EQ(expected, formatNewsrcLine(*group));
  }
}

TEST_F(NewsrcFile, DropsNulBytes) {
  // The length must be given, since a plain literal would end at its first NUL. "\0003" is the
  // octal escape \000, which takes at most three digits, followed by the character 3. That makes
  // 20 bytes. The line holding only a NUL becomes an empty line and gives no group.
  load(std::string("a\0b: 1-\0003\r\n\0\r\nc: 4\r\n", 20));
  EXPECT_EQ(2u, newsrc_.groupCount());
  EXPECT_EQ("1-3", rangesOf(newsrc_, "ab"));
  EXPECT_EQ("4", rangesOf(newsrc_, "c"));
}

TEST(NewsrcRead, ReadErrorLeavesTheNewsrcUnloaded) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("newsrc"));  // opens, reads fail
  Newsrc newsrc;
  OutputCapture capture(2);
  EXPECT_FALSE(newsrc.read(dir.file("newsrc")));
  EXPECT_EQ("cannot open " + dir.file("newsrc") + "\n", capture.text());
  // This is the difference from a missing file, which counts as loaded: here something exists
  // whose contents are unknown, so write() must not put anything in its place.
  EXPECT_FALSE(newsrc.isLoaded());
  ASSERT_TRUE(newsrc.addGroup("a", true));
  EXPECT_TRUE(newsrc.write());  // nothing written
  EXPECT_FALSE(dir.exists("newsrc.old"));
}

// Makes every open() past the descriptors now in use fail (EMFILE) for its
// lifetime.
class DescriptorLimit {
 public:
  // Works on the whole process, so it must live no longer than the one call meant to fail.
  DescriptorLimit() {
    // The undefined-behaviour sanitizer tests a stream's dynamic type the
    // first time through a pipe, which it could not make under the limit:
    // let it do so now.
    { FileStream warmUp; }
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // dup() gives the lowest free number, and the limit is one more than the highest number
    // allowed. With 0 to 4 in use it returns 5; a limit of 5 then allows no number above 4, so the
    // next open() has none to take. Descriptors already open go on working.
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft one
    // again without being root.
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A newsrc that exists but cannot be opened must not be replaced by the
// groups added during the run: its subscriptions would be gone.
TEST(NewsrcRead, ExistingFileThatCannotBeOpenedIsNeverReplaced) {
  const std::string original = "comp.lang.c: 1-100\r\nalt.test! 0\r\n";
  struct Case {
    const char* why;
    bool needsNonRoot;
  };
  const Case cases[] = {{"no descriptor left", false}, {"no permission", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root opens anything
    TempDir dir;
    dir.write("newsrc", original);
    Newsrc newsrc;
    OutputCapture capture(2);
    // Starts as true, the wrong answer, so that only a read() that really failed passes the check
    // below.
    bool isRead = true;
    if (c.needsNonRoot) {
      ::chmod(dir.file("newsrc").c_str(), 0);
      // The permissions are taken away just for this read and given back at once, because the
      // comparison at the end must open the file itself.
      isRead = newsrc.read(dir.file("newsrc"));
      ::chmod(dir.file("newsrc").c_str(), 0600);
    } else {
      // The limit ends with this block; the checks after it need descriptors again.
      DescriptorLimit limit;
      isRead = newsrc.read(dir.file("newsrc"));
    }
    EXPECT_FALSE(isRead);
    EXPECT_EQ("cannot open " + dir.file("newsrc") + "\n", capture.text());
    EXPECT_FALSE(newsrc.isLoaded());
    ASSERT_TRUE(newsrc.addGroup("new.group", false));
    // True although the new group is not stored: having nothing it may write is no failure.
    EXPECT_TRUE(newsrc.write());  // nothing written
    EXPECT_EQ(original, dir.read("newsrc"));
    EXPECT_FALSE(dir.exists("newsrc.old"));
  }
}

TEST_F(NewsrcFile, LoadsCleanAndKeepsFileOrder) {
  load("a: 1\r\nb! 2\r\nc: 3\r\n");
  EXPECT_TRUE(newsrc_.isLoaded());
  // Reading is no change, so a run that marks nothing has no reason to rewrite the file.
  EXPECT_FALSE(newsrc_.isDirty());
  EXPECT_EQ(path(), newsrc_.fileName());
  EXPECT_EQ(3u, newsrc_.groupCount());
}

TEST(NewsrcRead, MissingFileLeavesAnEmptyLoadedNewsrc) {
  TempDir dir;
  Newsrc newsrc;
  OutputCapture capture(2);
  // A missing file gives false and the same message as an unreadable one; callers tell the two
  // apart by isLoaded(), which is true here because no subscriptions can be lost.
  EXPECT_FALSE(newsrc.read(dir.file("newsrc")));
  EXPECT_EQ("cannot open " + dir.file("newsrc") + "\n", capture.text());
  EXPECT_TRUE(newsrc.isLoaded());
  EXPECT_EQ(0u, newsrc.groupCount());

  // Groups added later go to a new file.
  EXPECT_TRUE(newsrc.addGroup("new.group", true));
  ASSERT_TRUE(newsrc.write());
  EXPECT_EQ("new.group: 0\r\n", dir.read("newsrc"));
  // There was no earlier file, so there is nothing to back up.
  EXPECT_FALSE(dir.exists("newsrc.old"));
  struct stat info;
  ASSERT_EQ(0, ::stat(dir.file("newsrc").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);  // for the owner only
}

// --- Lookup and groups ---------------------------------------------------

TEST(NewsrcGroups, LooksUpIgnoringCaseAndAddsOnce) {
  Newsrc newsrc;
  EXPECT_FALSE(newsrc.isDirty());
  EXPECT_TRUE(newsrc.addGroup("Comp.Lang.C", true));
  EXPECT_TRUE(newsrc.isDirty());
  EXPECT_TRUE(newsrc.addGroup("comp.lang.c++", false));
  // The same name in other case is the same group. The add is refused, and its false must not
  // reach the group already there, as the check of isSubscribed at the end shows.
  EXPECT_FALSE(newsrc.addGroup("COMP.LANG.C", false));
  EXPECT_EQ(2u, newsrc.groupCount());

  struct Case {
    const char* name;
    const char* found;  // nullptr: none
  };
  // Hits, misses and repeats are mixed on purpose: lookups go through a one-entry cache, and a
  // name must not get the entry the call before it left. "comp.lang" and "comp.lang.cc" differ
  // from a stored name only in length, one shorter and one longer.
  const Case cases[] = {
      {"comp.lang.c", "Comp.Lang.C"},
      {"COMP.LANG.C", "Comp.Lang.C"},
      {"comp.lang.c++", "comp.lang.c++"},
      {"comp.lang.c", "Comp.Lang.C"},
      {"comp.lang", nullptr},
      {"comp.lang.cc", nullptr},
      {"", nullptr},
      {"Comp.Lang.C", "Comp.Lang.C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<NewsrcGroup> group = newsrc.find(c.name);
    EXPECT_EQ(c.found != nullptr, newsrc.contains(c.name));
    if (c.found == nullptr) {
      EXPECT_FALSE(group.has_value());
      continue;
    }
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(c.found, group->name);
  }
  EXPECT_TRUE(newsrc.find("comp.lang.c")->isSubscribed);
  EXPECT_FALSE(newsrc.find("comp.lang.c++")->isSubscribed);
}

// Group names come from servers and the commands file; one the file would
// take apart differently on reading is refused, so no line can turn into
// another group.
TEST_F(NewsrcFile, AddsOnlyNamesTheFileGivesBack) {
  load("comp.lang.c: 1-5\r\n");
  struct Case {
    // A std::string rather than a pointer, since one of the names contains a NUL.
    std::string name;
    bool isAdded;
  };
  // Written as they stand, the refused names would read back as something else:
  // "comp.lang.c:1-99999" as marks for comp.lang.c, and "a\nb: 1" as two lines, the second a
  // subscribed group b. Bytes outside ASCII are no obstacle.
  const Case cases[] = {
      {"alt.new", true},
      {"comp.lang.c++", true},
      {"de.alt.ÄÖÜ", true},
      {"", false},
      {"comp.lang.c:1-99999", false},
      {"alt.x!", false},
      {"a,b", false},
      {"comp.lang.c 1-5", false},
      {"comp.lang.c\t1 2 y", false},
      {"a\nb: 1", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.isAdded, newsrc_.addGroup(c.name, false));
    EXPECT_EQ(c.isAdded, newsrc_.contains(c.name));
  }
  ASSERT_TRUE(newsrc_.write());
  EXPECT_EQ(
      "comp.lang.c: 1-5\r\nalt.new! 0\r\ncomp.lang.c++! 0\r\n"
      "de.alt.ÄÖÜ! 0\r\n",
      dir_.read("newsrc"));
  // Read back, the file holds exactly the groups added, none subscribed.
  Newsrc again;
  OutputCapture capture(2);
  ASSERT_TRUE(again.read(path()));
  EXPECT_EQ("", capture.text());
  EXPECT_EQ(4u, again.groupCount());
  // The new groups were added unsubscribed, so a walk that met any other name would mean that a
  // written line had changed its meaning.
  std::vector<std::string> subscribed;
  for (std::optional<std::string> name = again.firstSubscribed(); name;
       name = again.nextSubscribed(*name))
    subscribed.push_back(*name);
  EXPECT_EQ((std::vector<std::string>{"comp.lang.c"}), subscribed);
}

TEST_F(NewsrcFile, WalksSubscribedGroupsInFileOrder) {
  // "e" has no mark and therefore counts as subscribed; b and d are passed over.
  load("a: 1\r\nb! 2\r\nc: 3\r\nd! 0\r\ne\r\n");
  ASSERT_TRUE(newsrc_.addGroup("f", true));
  ASSERT_TRUE(newsrc_.addGroup("g", false));
  std::vector<std::string> walked;
  for (std::optional<std::string> name = newsrc_.firstSubscribed(); name;
       name = newsrc_.nextSubscribed(*name))
    walked.push_back(*name);
  EXPECT_EQ((std::vector<std::string>{"a", "c", "e", "f"}), walked);
  // The start of a step need not be subscribed itself: from b, found regardless of case, the walk
  // goes on to c.
  EXPECT_EQ("c", newsrc_.nextSubscribed("B").value_or("none"));
  // An unknown name has no place in the order, so the walk ends instead of starting over.
  EXPECT_FALSE(newsrc_.nextSubscribed("zzz").has_value());
}

TEST(NewsrcGroups, EmptyNewsrcHasNoSubscribedGroup) {
  Newsrc newsrc;
  EXPECT_FALSE(newsrc.firstSubscribed().has_value());
  ASSERT_TRUE(newsrc.addGroup("x", false));
  // Holding only unsubscribed groups is the same to the walk as holding none.
  EXPECT_FALSE(newsrc.firstSubscribed().has_value());
}

// --- Read marks ----------------------------------------------------------

// A newsrc holding one group "g" read from the line "g<mark> <ranges>".
std::unique_ptr<Newsrc> oneGroup(const TempDir& dir, const std::string& ranges,
                                 bool isSubscribed = true) {
  std::string line = isSubscribed ? "g: " : "g! ";
  line += ranges;
  line += "\r\n";
  dir.write("newsrc", line);
  auto newsrc = std::make_unique<Newsrc>();
  // EXPECT, because ASSERT returns without a value and so cannot stand in a function that returns
  // one.
  EXPECT_TRUE(newsrc->read(dir.file("newsrc")));
  return newsrc;
}

TEST(NewsrcMarks, MarkReadJoinsAndInserts) {
  struct Case {
    const char* ranges;
    bool isSubscribed;
    long number;
    const char* after;
    bool isDirty;
  };
  // A new mark joins whatever it touches: 11 between 1-10 and 12-20 closes the gap and leaves the
  // single range 1-20, while 30 after 1-10 stays on its own. Numbers below 1 or above
  // kMaxArticleNumber are ignored, not cut to the nearest valid one.
  const Case cases[] = {
      {"1-10,12-20", true, 11, "1-20", true},
      {"1-10", true, 9, "1-10", false},
      {"1-10", true, 1, "1-10", false},
      {"1-10", true, 30, "1-10,30", true},
      {"1-10", true, 11, "1-11", true},
      {"5-10", true, 4, "4-10", true},
      {"5-10", true, 2, "2,5-10", true},
      {"1-3,7-9", true, 5, "1-3,5,7-9", true},
      {"1-3,5-9", true, 4, "1-9", true},
      {"0", true, 7, "7", true},
      {"1-3", true, 0, "1-3", false},
      {"1-3", true, -5, "1-3", false},
      {"1-3", true, kMaxArticleNumber, "1-3,2147483647", true},
      {"1-3", true, kMaxArticleNumber + 1, "1-3", false},
      // Unsubscribed groups gain no marks.
      {"1-10", false, 11, "1-10", false},
      {"0", false, 1, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " + " + std::to_string(c.number));
    TempDir dir;
    std::unique_ptr<Newsrc> newsrc = oneGroup(dir, c.ranges, c.isSubscribed);
    newsrc->markRead("G", c.number);
    EXPECT_EQ(c.after, rangesOf(*newsrc, "g"));
    // The dirty mark follows real changes only: marking 9 in 1-10 must not cause a write.
    EXPECT_EQ(c.isDirty, newsrc->isDirty());
    // Where something changed, the number must now read as read. Rows without a change are let
    // through, since some of their numbers, such as 11 in the unsubscribed group, are rightly
    // still unread.
    EXPECT_TRUE(newsrc->isRead("g", c.number) || !c.isDirty);
  }
}

TEST(NewsrcMarks, MarkRangeReadAddsAWholeRun) {
  struct Case {
    const char* ranges;
    long low;
    long high;
    const char* after;
    bool isDirty;
  };
  // A run swallows each range it covers or touches: 15-50 takes in 20-30 and 40 and leaves 1-10
  // apart, and 11-19 touches both neighbours, giving 1-30. The part below 1 is cut off, so -5 to 3
  // becomes 1-3. Reversed ends such as 9 to 5 do nothing here, whereas the same range in a file
  // would be turned round.
  const Case cases[] = {
      {"1-10,20-30", 5, 25, "1-30", true},
      {"1-10,20-30", 12, 15, "1-10,12-15,20-30", true},
      {"1-10,20-30", 11, 19, "1-30", true},
      {"1-10,20-30,40", 15, 50, "1-10,15-50", true},
      {"5-10", 1, 3, "1-3,5-10", true},
      {"0", -5, 3, "1-3", true},
      {"1-10", 3, 8, "1-10", false},
      {"1-10", 9, 5, "1-10", false},
      {"1-10", -5, 0, "1-10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " + " + std::to_string(c.low) + "-" +
                 std::to_string(c.high));
    TempDir dir;
    std::unique_ptr<Newsrc> newsrc = oneGroup(dir, c.ranges);
    newsrc->markRangeRead("g", c.low, c.high);
    EXPECT_EQ(c.after, rangesOf(*newsrc, "g"));
    EXPECT_EQ(c.isDirty, newsrc->isDirty());
  }
}

TEST(NewsrcMarks, AnswersReadQueries) {
  TempDir dir;
  std::unique_ptr<Newsrc> newsrc = oneGroup(dir, "1-10,20-30,35");
  struct Case {
    long number;
    bool isRead;
    long nextUnread;
  };
  // Numbers below 1 count as read, since no article has them, so a search from -1 starts at 1 and
  // ends at 11 behind the first range. An unread number is its own answer, as with 31, and past
  // the last range that holds without end.
  const Case cases[] = {
      {-1, true, 11},  {0, true, 11},   {1, true, 11},   {10, true, 11},
      {11, false, 11}, {19, false, 19}, {20, true, 31},  {30, true, 31},
      {31, false, 31}, {35, true, 36},  {36, false, 36}, {1000, false, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(c.isRead, newsrc->isRead("g", c.number));
    EXPECT_EQ(c.nextUnread, newsrc->nextUnread("g", c.number));
  }
}

TEST(NewsrcMarks, FirstUnreadLooksAtTheFirstRangeOnly) {
  struct Case {
    const char* ranges;
    long low;
    long firstUnread;
  };
  // With 20-30 read, a start at 5 lies before the range and is itself unread, while a start at 20
  // lies inside it and gives 31.
  const Case cases[] = {
      {"1-10,20-30", 1, 11}, {"1-10,20-30", 5, 11}, {"1-10,20-30", 10, 11},
      {"20-30", 5, 5},       {"20-30", 20, 31},     {"0", 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " from " + std::to_string(c.low));
    TempDir dir;
    std::unique_ptr<Newsrc> newsrc = oneGroup(dir, c.ranges);
    EXPECT_EQ(c.firstUnread, newsrc->firstUnread("g", c.low));
  }
}

// The walk over unread numbers agrees with testing each number, and a run
// of marks agrees with marking each number, for random read marks.
TEST(NewsrcMarks, SkippingAgreesWithTestingEachNumber) {
  // A fixed seed, and the remainder instead of a library distribution, give the same numbers on
  // every platform, so a failure can be repeated.
  std::mt19937 random(20260101);
  for (int round = 0; round < 50; ++round) {
    Newsrc bulk;
    Newsrc single;
    ASSERT_TRUE(bulk.addGroup("g", true));
    ASSERT_TRUE(single.addGroup("g", true));
    for (int i = 0; i < 20; ++i) {
      // Low is 1 to 300 and a run has at most 15 numbers, so no mark lies above 314. The check
      // below goes on to 330 and so covers the unread end as well.
      long low = static_cast<long>(random() % 300) + 1;
      long high = low + static_cast<long>(random() % 15);
      bulk.markRangeRead("g", low, high);
      for (long n = low; n <= high; ++n) single.markRead("g", n);
    }
    ASSERT_EQ(rangesOf(single, "g"), rangesOf(bulk, "g"));
    for (long n = 0; n <= 330; ++n) {
      // The plain search starts at 1 at the least, as nextUnread does, and steps over one read
      // number at a time.
      long expected = std::max(n, 1L);
      while (single.isRead("g", expected)) ++expected;
      ASSERT_EQ(expected, bulk.nextUnread("g", n)) << rangesOf(bulk, "g");
    }
  }
}

TEST(NewsrcMarks, SetBoundsFollowsTheServersRange) {
  struct Case {
    const char* ranges;
    long low;
    long high;
    const char* after;
  };
  // Articles below the server's first are gone and count as read: with low 50, 1-49 is added, and
  // "1-10,20-60" closes up to 1-60. Marks past the server's last article mean that the numbers
  // started again, so all are dropped before this: 1-200 against 50-80 leaves 1-49. Large groups
  // get some slack: 1004 against 1000 is kept and 1005 is not, while 101 against 100 already
  // resets.
  const Case cases[] = {
      {"1-10,20-60", 50, 80, "1-60"},
      {"60-70", 50, 80, "1-49,60-70"},
      {"50-70", 50, 80, "1-70"},
      {"51-70", 50, 80, "1-49,51-70"},
      {"0", 10, 20, "1-9"},
      {"0", 1, 20, "0"},
      {"0", 0, 0, "0"},
      {"1-5", 10, 20, "1-9"},
      {"5-15", 10, 20, "1-15"},
      {"1-10,12-14", 12, 20, "1-14"},
      {"1-10,13-14", 12, 20, "1-11,13-14"},
      // Marks beyond the server's last article: numbering was reset.
      {"1-200", 50, 80, "1-49"},
      {"1-100", 1, 100, "1-100"},
      {"1-101", 1, 100, "0"},
      {"1-1004", 500, 1000, "1-1004"},
      {"1-1005", 500, 1000, "1-499"},
      {"1-10,2000", 1, 1000, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " in " + std::to_string(c.low) + "-" +
                 std::to_string(c.high));
    TempDir dir;
    std::unique_ptr<Newsrc> newsrc = oneGroup(dir, c.ranges);
    newsrc->setBounds("g", c.low, c.high);
    EXPECT_EQ(c.after, rangesOf(*newsrc, "g"));
    // The server's range alone sets no dirty mark, so merely visiting groups does not cause a
    // rewrite.
    EXPECT_FALSE(newsrc->isDirty());
    // Once everything below low is marked, the first range reaches up to low, and the simpler
    // firstUnread must agree with the full search: "60-70" with low 50 gives 50 from both. Low 0
    // is left out because nextUnread never answers below 1.
    if (c.low >= 1) {
      EXPECT_EQ(newsrc->nextUnread("g", c.low),
                newsrc->firstUnread("g", c.low));
    }
  }
}

TEST(NewsrcMarks, CatchUpKeepsTheLastArticles) {
  struct Case {
    const char* ranges;
    long low;
    long high;
    long keep;
    const char* after;
  };
  // Everything up to high - keep is marked: 500 - 10 = 490. Marks within the articles kept stay,
  // as 495-498 does. When keep exceeds what the server has, only the numbers below low are marked,
  // so low 100 gives 1-99 and low 1 gives nothing. Marks past high are dropped first: 1-600 ends
  // as 1-490.
  const Case cases[] = {
      {"0", 1, 500, 10, "1-490"},
      {"0", 1, 500, 0, "1-500"},
      {"0", 1, 500, 1000, "0"},
      {"0", 100, 500, 1000, "1-99"},
      {"1-10,495-498", 1, 500, 10, "1-490,495-498"},
      {"1-10,480", 1, 500, 10, "1-490"},
      {"1-600", 1, 500, 10, "1-490"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " keep " + std::to_string(c.keep));
    TempDir dir;
    std::unique_ptr<Newsrc> newsrc = oneGroup(dir, c.ranges);
    newsrc->catchUp("g", c.low, c.high, c.keep);
    EXPECT_EQ(c.after, rangesOf(*newsrc, "g"));
    // Dirty in all rows, even where keep is 1000 and the ranges remain 0.
    EXPECT_TRUE(newsrc->isDirty());
  }
}

TEST(NewsrcMarks, UnknownGroupsHaveNothingReadAndStayUnknown) {
  TempDir dir;
  std::unique_ptr<Newsrc> newsrc = oneGroup(dir, "1-10");
  EXPECT_FALSE(newsrc->isRead("other", 5));
  // Zero counts as read in any group, known or not, because the number itself can be no article.
  EXPECT_TRUE(newsrc->isRead("other", 0));
  EXPECT_EQ(5, newsrc->firstUnread("other", 5));
  EXPECT_EQ(5, newsrc->nextUnread("other", 5));
  EXPECT_EQ(1, newsrc->nextUnread("other", -3));
  newsrc->setBounds("other", 10, 20);
  newsrc->markRead("other", 7);
  newsrc->markRangeRead("other", 1, 9);
  newsrc->catchUp("other", 1, 100, 10);
  // The four changing calls above must not create the group in passing; otherwise a mistyped name
  // would end up in the file.
  EXPECT_FALSE(newsrc->contains("other"));
  EXPECT_FALSE(newsrc->isDirty());
  EXPECT_EQ(1u, newsrc->groupCount());
}

// --- Threads -------------------------------------------------------------

TEST(NewsrcThreads, ConcurrentMarksAreAllRecorded) {
  constexpr int kThreads = 8;
  constexpr long kArticles = 4000;
  Newsrc newsrc;
  ASSERT_TRUE(newsrc.addGroup("comp.lang.c", true));
  ASSERT_TRUE(newsrc.addGroup("alt.test", true));
  std::vector<std::unique_ptr<Thread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<Thread>());
    // t is captured by value, since the loop goes on changing it while the thread runs.
    threads.back()->start([&newsrc, t] {
      // Two groups in turn, so that the one-entry cache keeps changing.
      for (long n = 1 + t; n <= kArticles; n += kThreads) {
        // Each number belongs to one thread, which takes every eighth from 1 + t, so it must still
        // be unread here. A wrong yes would skip it and leave a gap in the final ranges.
        if (newsrc.isRead("comp.lang.c", n)) continue;
        newsrc.markRead("comp.lang.c", n);
        // Runs from the top down, 4000 for n = 1, so the two groups grow from opposite ends while
        // all threads together still cover 1 to 4000 in both.
        newsrc.markRead("ALT.TEST", kArticles + 1 - n);
        (void)newsrc.nextUnread("alt.test", n);
      }
    });
  }
  for (auto& thread : threads) thread->join();
  // One lost mark would split the range, so the single range 1-4000 proves that each one arrived.
  EXPECT_EQ("1-4000", rangesOf(newsrc, "comp.lang.c"));
  EXPECT_EQ("1-4000", rangesOf(newsrc, "alt.test"));
}

TEST_F(NewsrcFile, WritesWhileOtherThreadsMark) {
  // h takes no marks; its line comes last and is the same in each write, so a file cut short would
  // lack it.
  load("g: 0\r\nh! 0\r\n");
  Thread marker;
  marker.start([this] {
    for (long n = 1; n <= 3000; ++n) newsrc_.markRead("g", n);
  });
  for (int i = 0; i < 10; ++i) {
    // This may run before the first mark. Nothing is then written, and the file as loaded passes
    // the checks below just as well.
    EXPECT_TRUE(newsrc_.write());
    // Every file written is whole: both lines, the marks of some moment.
    std::string written = dir_.read("newsrc");
    EXPECT_EQ(0u, written.find("g: ")) << written;
    EXPECT_NE(std::string::npos, written.find("\r\nh! 0\r\n")) << written;
  }
  marker.join();
  // Picks up the marks made after the last snapshot in the loop; the marker has ended, so the
  // result is exact.
  ASSERT_TRUE(newsrc_.write());
  EXPECT_EQ("g: 1-3000\r\nh! 0\r\n", dir_.read("newsrc"));
}

// --- Writing -------------------------------------------------------------

TEST_F(NewsrcFile, WritesNothingWhenNothingChanged) {
  // Written back, this would become "a: 1-3" and "b! 0" with CRLF, so any rewrite would show in
  // the comparison.
  const std::string original =
      "a: 1-3,2\r\nb! 0\n";  // not as we would write it
  load(original);
  EXPECT_TRUE(newsrc_.write());
  newsrc_.markRead("a", 2);  // already read
  newsrc_.markRead("b", 9);  // unsubscribed
  newsrc_.setBounds("a", 1, 5);
  EXPECT_TRUE(newsrc_.write());
  EXPECT_EQ(original, dir_.read("newsrc"));
  // No backup and no temporary file either: the write stopped before touching the directory.
  EXPECT_EQ((std::vector<std::string>{"newsrc"}), files());
}

TEST(NewsrcWrite, WritesNothingUnlessLoadedAndHoldingGroups) {
  TempDir dir;
  Newsrc notLoaded;
  // Adding works without a file, but there is no file name to write to and nothing known of what a
  // write might replace.
  ASSERT_TRUE(notLoaded.addGroup("a", true));
  EXPECT_TRUE(notLoaded.write());

  Newsrc empty;
  dir.write("newsrc", "");
  ASSERT_TRUE(empty.read(dir.file("newsrc")));
  // Loaded but without a group: the empty file stays as it is and gets no backup.
  EXPECT_TRUE(empty.write());
  EXPECT_EQ("", dir.read("newsrc"));
  EXPECT_FALSE(dir.exists("newsrc.old"));
}

TEST_F(NewsrcFile, ReplacesTheFileAndKeepsTheOldOne) {
  // Shows what a rewrite changes and what it leaves: "alt.test!" gains its 0, "misc:7" its space,
  // and the second COMP.LANG.C goes. The two lines that give no group stay in place letter for
  // letter.
  const std::string original =
      "comp.lang.c: 1-100,102\r\n bad line\r\nx,y: 1\r\nalt.test!\r\n"
      "COMP.LANG.C: 5\r\nmisc:7\r\n";
  load(original);
  // A backup from an earlier run is to be replaced. The mode 0640 set next differs from the 0600 a
  // new file gets, so the check below can tell whether it was carried over.
  dir_.write("newsrc.old", "stale backup\r\n");
  ::chmod(path().c_str(), 0640);
  newsrc_.markRead("comp.lang.c", 101);
  ASSERT_TRUE(newsrc_.addGroup("new.group", false));

  ASSERT_TRUE(newsrc_.write());
  EXPECT_EQ(
      "comp.lang.c: 1-102\r\n bad line\r\nx,y: 1\r\nalt.test! 0\r\nmisc: "
      "7\r\nnew.group! 0\r\n",
      dir_.read("newsrc"));
  EXPECT_EQ(original, dir_.read("newsrc.old"));
  // The temporary file has gone into place, and nothing else is left behind.
  EXPECT_EQ((std::vector<std::string>{"newsrc", "newsrc.old"}), files());
  struct stat info;
  ASSERT_EQ(0, ::stat(path().c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
  // The mark stays set after a successful write, so it does not tell whether anything is still
  // unwritten.
  EXPECT_TRUE(newsrc_.isDirty());

  // A second write of the same run keeps the backup of the file as read.
  newsrc_.markRead("misc", 8);
  ASSERT_TRUE(newsrc_.write());
  const std::string second =
      "comp.lang.c: 1-102\r\n bad line\r\nx,y: 1\r\nalt.test! 0\r\nmisc: "
      "7-8\r\nnew.group! 0\r\n";
  EXPECT_EQ(second, dir_.read("newsrc"));
  EXPECT_EQ(original, dir_.read("newsrc.old"));

  // Read again (the next run), the first write makes the backup anew.
  Newsrc next;
  {
    OutputCapture capture(2);
    ASSERT_TRUE(next.read(path()));
  }
  next.markRead("misc", 9);
  ASSERT_TRUE(next.write());
  // The backup belongs to a run: it is the file as that run read it, so it now holds the second
  // write and no longer the original.
  EXPECT_EQ(second, dir_.read("newsrc.old"));
}

TEST_F(NewsrcFile, ListedGroupsAreWrittenAfterTheOthers) {
  load("a: 1-3\r\n  kept line\r\n");
  ASSERT_TRUE(newsrc_.addListedGroup("new.one"));
  // Names are checked here as in addGroup: one with a space or no character at all is refused.
  EXPECT_FALSE(newsrc_.addListedGroup("bad name"));
  EXPECT_FALSE(newsrc_.addListedGroup(""));
  // Taken while new.one is the only listed group and a stands at 1-3; it is written later, after
  // both have moved on.
  const std::optional<Newsrc::Snapshot> early = newsrc_.snapshot();
  ASSERT_TRUE(early.has_value());
  // Past the memory part: the rest goes to a temporary file.
  std::string expected = "a: 1-3\r\n  kept line\r\nnew.one! 0\r\n";
  std::string late = "a: 1-4\r\n  kept line\r\nnew.one! 0\r\n";
  // About 30 bytes a line, 1.8 million in all.
  for (int i = 0; i < 60000; ++i) {
    const std::string name = "listed.group.number." + std::to_string(i);
    ASSERT_TRUE(newsrc_.addListedGroup(name));
    late += name + "! 0\r\n";
  }
  // Guards the test itself: if the memory part ever grew past this size, the temporary file would
  // no longer be reached, and this line would say so.
  ASSERT_GT(late.size(), kListedGroupsMemoryBytes);
  ASSERT_TRUE(newsrc_.addGroup("commands.group", true));
  newsrc_.markRead("a", 4);
  // A snapshot writes the listed groups it saw, no more.
  ASSERT_TRUE(newsrc_.writeSnapshot(*early));
  EXPECT_EQ(expected, dir_.read("newsrc"));
  // Groups added otherwise come before the listed ones.
  ASSERT_TRUE(newsrc_.write());
  // commands.group was added last but not as a listed group, so its line goes in before the first
  // listed one, new.one.
  late.insert(late.find("new.one"), "commands.group: 0\r\n");
  EXPECT_EQ(late, dir_.read("newsrc"));
  // 60000 from the loop, with a, new.one and commands.group.
  EXPECT_EQ(60003u, newsrc_.groupCount());
  // Read back, they are groups like any other.
  Newsrc again;
  ASSERT_TRUE(again.read(path()));
  EXPECT_EQ(60003u, again.groupCount());
  EXPECT_TRUE(again.contains("listed.group.number.59999"));
}

TEST_F(NewsrcFile, SnapshotsAreWrittenNewestLast) {
  load("g: 1-3\r\n");
  EXPECT_FALSE(newsrc_.snapshot().has_value());  // nothing changed
  newsrc_.markRead("g", 4);
  const std::optional<Newsrc::Snapshot> older = newsrc_.snapshot();
  ASSERT_TRUE(older.has_value());
  // The snapshot ends its lines in LF alone; the CR appears only in the file.
  EXPECT_EQ("g: 1-4\n", older->contents);
  newsrc_.markRead("g", 5);
  const std::optional<Newsrc::Snapshot> newer = newsrc_.snapshot();
  ASSERT_TRUE(newer.has_value());
  // The version grows with each change and decides which of two snapshots is the newer.
  EXPECT_GT(newer->version, older->version);

  ASSERT_TRUE(newsrc_.writeSnapshot(*newer));
  // A writer that took its snapshot earlier comes too late: nothing older
  // goes over the newer marks.
  ASSERT_TRUE(newsrc_.writeSnapshot(*older));
  EXPECT_EQ("g: 1-5\r\n", dir_.read("newsrc"));
  // Two marks and one write later, the backup is still the file as read, not the state of the
  // older snapshot.
  EXPECT_EQ("g: 1-3\r\n", dir_.read("newsrc.old"));
  // Nothing new since: write() leaves the file alone.
  ::unlink(path().c_str());
  ASSERT_TRUE(newsrc_.write());
  // The file was removed so that any write would be seen by its return.
  EXPECT_FALSE(dir_.exists("newsrc"));
  // A change that sets no dirty mark by itself (the server's range) is
  // still written by the next write.
  newsrc_.setBounds("g", 10, 20);
  ASSERT_TRUE(newsrc_.write());
  // The server's first article is 10, so 1-9 counts as read; the last mark, 5, is below 20 and
  // resets nothing.
  EXPECT_EQ("g: 1-9\r\n", dir_.read("newsrc"));
}

// A newsrc its owner may not write is still replaced (the directory
// allows it) and keeps its permissions. Root may write any file, so only a
// run as another user can show a failure here.
TEST_F(NewsrcFile, ReplacesAReadOnlyFileAndKeepsItsMode) {
  load("g: 1-3\r\n");
  ::chmod(path().c_str(), 0400);
  newsrc_.markRead("g", 4);
  ASSERT_TRUE(newsrc_.write());
  EXPECT_EQ("g: 1-4\r\n", dir_.read("newsrc"));
  EXPECT_EQ("g: 1-3\r\n", dir_.read("newsrc.old"));
  struct stat info;
  ASSERT_EQ(0, ::stat(path().c_str(), &info));
  // A new file would have 0600, so 0400 shows that the mode comes from the file replaced.
  EXPECT_EQ(0400u, info.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{"newsrc", "newsrc.old"}), files());
}

// Makes every write past maxBytes of a file fail (EFBIG) for its lifetime.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t maxBytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default this signal ends the process. Ignored, it lets the write return an error instead,
    // so it must be set before the limit takes effect.
    savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = maxBytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The reverse order: the limit is lifted before the signal gets its old handling back, so at no
  // moment could a long write end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t savedHandler_ = SIG_DFL;
};

TEST_F(NewsrcFile, FailedWriteLeavesTheOldFileIntact) {
  std::string original;
  for (int i = 0; i < 50; ++i)
    original +=
        "group" + std::to_string(i) + ": 1-" + std::to_string(i + 1) + "\r\n";
  load(original);
  dir_.write("newsrc.old", "previous backup\r\n");
  // group7 holds 1-8, so 20 stands apart and gives "1-8,20" once the write succeeds.
  newsrc_.markRead("group7", 20);
  OutputCapture capture(2);
  bool isWritten = true;
  {
    // Fifty lines of at least 13 bytes make more than 650, so the write breaks off with part of
    // the new file already on disk.
    FileSizeLimit limit(100);  // the new file needs far more
    isWritten = newsrc_.write();
  }
  EXPECT_FALSE(isWritten);
  EXPECT_EQ("cannot write " + path() + "\n", capture.text());
  EXPECT_EQ(original, dir_.read("newsrc"));
  // The backup too must wait until the new file is complete; replaced earlier, it would be lost to
  // a write that failed.
  EXPECT_EQ("previous backup\r\n", dir_.read("newsrc.old"));
  // The partly written file has been removed.
  EXPECT_EQ((std::vector<std::string>{"newsrc", "newsrc.old"}), files());

  // Once the disk has room again, the marks are all still there.
  ASSERT_TRUE(newsrc_.write());
  EXPECT_NE(std::string::npos, dir_.read("newsrc").find("group7: 1-8,20\r\n"));
  EXPECT_EQ(original, dir_.read("newsrc.old"));
}

TEST(NewsrcWrite, ReportsADirectoryThatIsGone) {
  TempDir dir;
  const std::string path = dir.file("gone/newsrc");
  Newsrc newsrc;
  {
    OutputCapture capture(2);
    // A missing directory looks like a missing file: the newsrc counts as loaded, so the failure
    // shows only when it is written.
    EXPECT_FALSE(newsrc.read(path));
    EXPECT_EQ("cannot open " + path + "\n", capture.text());
  }
  // Without a group nothing would be written, and write() would report success.
  ASSERT_TRUE(newsrc.addGroup("a", true));
  OutputCapture capture(2);
  EXPECT_FALSE(newsrc.write());
  EXPECT_EQ("cannot write " + path + "\n", capture.text());
}

}  // namespace
