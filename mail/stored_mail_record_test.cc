/*
 * Plays out failed and later mail runs against real files in a temporary directory, checking
 * StoredMailRecord through its return values and the exact text of the record file. The fixture
 * writes a packet, lets a first record object note its messages and drops that object without a
 * commit, as a failed run would. A second object on the same directory then loads what is left on
 * disk, so nothing passes between the two except the files. Other tests write the record by hand
 * to reach cut, ill-formed, duplicate or foreign lines.
 */
#include "mail/stored_mail_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/packet_frames.h"
#include "tests/support/temp_dir.h"

namespace {

// The same key must be used for writing and loading, since entries under another key are foreign
// to the record and are never taken.
const std::string kMailbox = mailboxKey(false, "127.0.0.1", -1, "mrose");
const std::string kOne = "Subject: one\n\nfirst\n";
const std::string kTwo = "Subject: two\n\nsecond\n";

// Each test gets its own fixture object and so its own dir_, which keeps the record of one test
// out of the next.
class StoredMailRecordTest : public testing::Test {
 protected:
  std::string directory() const { return dir_.path() + "/"; }
  // A record of kOne and kTwo, stored in that order in 0000001.MSG.
  void storeBoth() {
    dir_.write("0000001.MSG", framed({kOne, kTwo}));
    StoredMailRecord record(directory(), kMailbox);
    // An ASSERT in a helper ends only the helper, so a failure here still lets the calling test go
    // on.
    ASSERT_TRUE(record.load());
    ASSERT_TRUE(record.reserveEntry());
    EXPECT_EQ(0, record.noteStored(messageDigest(kOne), kOne.size(),
                                   {"0000001.MSG", 0}));
    ASSERT_TRUE(record.reserveEntry());
    // kOne is 20 bytes and its length field 4, so the second message starts at 24.
    EXPECT_EQ(1, record.noteStored(messageDigest(kTwo), kTwo.size(),
                                   {"0000001.MSG", 4 + long(kOne.size())}));
  }
  // Builds the expected line by hand instead of asking the record for it, so a change of the
  // format on disk shows up as a failing test. For kOne at 0 the fields after the digest are 20,
  // the mailbox, 0 and the file name.
  std::string entryLine(const std::string& message, long offset,
                        const std::string& mailbox = kMailbox) const {
    return messageDigest(message) + " " + std::to_string(message.size()) + " " +
           mailbox + " " + std::to_string(offset) + " 0000001.MSG\n";
  }
  std::string recordFile() const { return dir_.read(kStoredMailRecordName); }

  TempDir dir_;
};

// Digests are compared with those that earlier runs left on disk, so another algorithm or
// upper-case digits would make existing entries stop matching.
TEST(MessageDigest, IsSha256InHex) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            messageDigest(""));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            messageDigest("abc"));
}

TEST(MailboxKey, NamesSchemeHostPortAndUser) {
  const std::string key = mailboxKey(false, "h", -1, "u");
  EXPECT_EQ(16u, key.size());
  EXPECT_EQ(key, mailboxKey(false, "h", -1, "u"));
  EXPECT_NE(key, mailboxKey(true, "h", -1, "u"));
  EXPECT_NE(key, mailboxKey(false, "h2", -1, "u"));
  // Port -1 and port 110 give different keys: the port counts as it is passed in.
  EXPECT_NE(key, mailboxKey(false, "h", 110, "u"));
  EXPECT_NE(key, mailboxKey(false, "h", -1, "v"));
}

TEST_F(StoredMailRecordTest, NextRunPassesOverEachStoredMessageOnce) {
  storeBoth();
  EXPECT_EQ(entryLine(kOne, 0) + entryLine(kTwo, 4 + kOne.size()),
            recordFile());
  StoredMailRecord next(directory(), kMailbox);
  ASSERT_TRUE(next.load());
  // The digest is right but the length is 21 instead of 20, so nothing is taken and the entry
  // stays available for the call further down.
  EXPECT_EQ(-1, next.takeStored(messageDigest(kOne), kOne.size() + 1));
  // Taking the second entry first shows that the order of arrival does not matter; the index
  // follows the line's position in the file.
  EXPECT_EQ(1, next.takeStored(messageDigest(kTwo), kTwo.size()));
  EXPECT_EQ(0, next.takeStored(messageDigest(kOne), kOne.size()));
  // A second copy of the same bytes on the server is stored.
  EXPECT_EQ(-1, next.takeStored(messageDigest(kOne), kOne.size()));
  // The two lookups that returned -1 are not counted.
  EXPECT_EQ(2, next.passedOver());
  // Another mailbox does not see them.
  StoredMailRecord other(directory(), mailboxKey(false, "h", -1, "x"));
  ASSERT_TRUE(other.load());
  EXPECT_EQ(-1, other.takeStored(messageDigest(kOne), kOne.size()));
}

TEST_F(StoredMailRecordTest, EntryCountsOnlyWhileThePacketHoldsItsMessage) {
  struct Case {
    const char* name;
    std::string packet;  // 0000001.MSG as the next run finds it
    bool isMissing;
    bool counts;
  };
  // The missing file and the empty one differ on purpose: a file that is gone leaves the entry
  // valid, while one that exists must hold the message. The cut at 10 leaves the 4-byte length and
  // 6 of the 20 message bytes. In the last case only the case of the first letter differs, so
  // comparing lengths would not be enough.
  const Case cases[] = {
      {"as stored", framed({kOne}), false, true},
      {"collected by the reader", "", true, true},
      {"cut in the message", framed({kOne}).substr(0, 10), false, false},
      {"cut before it", "", false, false},
      {"other bytes", framed({kTwo}), false, false},
      {"same length, other bytes", framed({"subject: one\n\nfirst\n"}), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because a case whose entry does not count removes the file.
    dir_.write(kStoredMailRecordName, entryLine(kOne, 0));
    if (c.isMissing)
      (void)::unlink(dir_.file("0000001.MSG").c_str());  // may be gone
    else
      dir_.write("0000001.MSG", c.packet);
    StoredMailRecord record(directory(), kMailbox);
    // An entry that fails the check is no load error; load still returns true.
    ASSERT_TRUE(record.load());
    EXPECT_EQ(c.counts ? 0 : -1,
              record.takeStored(messageDigest(kOne), kOne.size()));
    // An entry that does not count is gone from the file at once.
    EXPECT_EQ(c.counts, dir_.exists(kStoredMailRecordName));
  }
}

TEST_F(StoredMailRecordTest, DropsCutAndIllLinesAndKeepsOtherMailboxes) {
  dir_.write("0000001.MSG", framed({kOne, kTwo}));
  // Offset 99 lies past the end of the packet, yet the line must survive, because lines of other
  // mailboxes are not checked against it.
  const std::string foreign = entryLine(kTwo, 99, "0123456789abcdef");
  const std::string one = entryLine(kOne, 0);
  const std::string two = entryLine(kTwo, 4 + kOne.size());
  // The line "0 1 2 3 4" has the right number of fields but no valid digest. The last line lacks
  // only its "\n", which is enough to drop it even though its fields are complete.
  dir_.write(kStoredMailRecordName,
             "garbage\n" + foreign + one + "0 1 2 3 4\n" +
                 two.substr(0, two.size() - 1));  // cut by a crash
  StoredMailRecord record(directory(), kMailbox);
  ASSERT_TRUE(record.load());
  EXPECT_EQ(foreign + one, recordFile());
  EXPECT_EQ(-1, record.takeStored(messageDigest(kTwo), kTwo.size()));
  // Only the sign is checked, so the test does not depend on whether the foreign line takes up an
  // index.
  EXPECT_GE(record.takeStored(messageDigest(kOne), kOne.size()), 0);
  // A new entry follows a whole line.
  EXPECT_GE(record.noteStored(messageDigest(kTwo), kTwo.size(),
                              {"0000001.MSG", 4 + long(kOne.size())}),
            0);
  EXPECT_EQ(foreign + one + two, recordFile());
}

TEST_F(StoredMailRecordTest, TwoEntriesForOnePlacePassOverOneMessage) {
  dir_.write("0000001.MSG", framed({kOne}));
  dir_.write(kStoredMailRecordName, entryLine(kOne, 0) + entryLine(kOne, 0));
  StoredMailRecord record(directory(), kMailbox);
  ASSERT_TRUE(record.load());
  // The second line is dropped while loading, before any message is taken.
  EXPECT_EQ(entryLine(kOne, 0), recordFile());
  EXPECT_GE(record.takeStored(messageDigest(kOne), kOne.size()), 0);
  EXPECT_EQ(-1, record.takeStored(messageDigest(kOne), kOne.size()));
}

TEST_F(StoredMailRecordTest, CommitForgetsWhatTheSessionDeleted) {
  storeBoth();
  const std::string foreign = entryLine(kTwo, 99, "0123456789abcdef");
  dir_.write(kStoredMailRecordName, recordFile() + foreign);
  StoredMailRecord record(directory(), kMailbox);
  ASSERT_TRUE(record.load());
  // Only kOne is taken and confirmed as deleted; the entry of kTwo stays untouched and must
  // outlive a commit that did not reach the end of the mailbox.
  const int one = record.takeStored(messageDigest(kOne), kOne.size());
  record.noteDeleted(one);
  // A session that ended before the end of the mailbox (-D).
  ASSERT_TRUE(record.commit(false));
  EXPECT_EQ(entryLine(kTwo, 4 + kOne.size()) + foreign, recordFile());
  // Nothing was deleted: nothing changes.
  ASSERT_TRUE(record.commit(false));
  EXPECT_EQ(entryLine(kTwo, 4 + kOne.size()) + foreign, recordFile());
  // The end of the mailbox: what was not met is no longer on the server.
  ASSERT_TRUE(record.commit(true));
  EXPECT_EQ(foreign, recordFile());
  // The last entry gone, the file goes.
  StoredMailRecord alone(directory(), kMailbox);
  ASSERT_TRUE(alone.load());
  ASSERT_GE(
      alone.noteStored(messageDigest(kOne), kOne.size(), {"0000001.MSG", 0}),
      0);
  // The new entry was never passed to noteDeleted; the true argument alone removes it.
  ASSERT_TRUE(alone.commit(true));
  EXPECT_EQ(foreign, recordFile());
  // Under this key the foreign line is the record's own, so no other mailbox's line is left to
  // keep the file alive.
  StoredMailRecord owner(directory(), "0123456789abcdef");
  ASSERT_TRUE(owner.load());
  ASSERT_TRUE(owner.commit(true));
  EXPECT_FALSE(dir_.exists(kStoredMailRecordName));
}

TEST_F(StoredMailRecordTest, ClaimsTheSpaceOfLaterEntriesAhead) {
  StoredMailRecord record(directory(), kMailbox);
  ASSERT_TRUE(record.load());
  ASSERT_TRUE(record.reserveEntry());
  struct stat info;
  ASSERT_EQ(0, ::stat(record.path().c_str(), &info));
  // The claimed space must not show in the file size, or a later load would read bytes that no
  // entry wrote.
  EXPECT_EQ(0, info.st_size);
  // st_blocks counts units of 512 bytes, so 65536 bytes need at least 128. The temporary directory
  // has to be on a file system that can claim space ahead: elsewhere reserveEntry still succeeds,
  // but this check fails.
  EXPECT_GE(info.st_blocks * 512, kRecordReserveBytes);
}

TEST_F(StoredMailRecordTest, UnreadableRecordCountsNothing) {
  // A directory under the record's name makes reading fail even for root, which removed
  // permissions would not.
  ASSERT_EQ(0, ::mkdir(dir_.file(kStoredMailRecordName).c_str(), 0700));
  StoredMailRecord record(directory(), kMailbox);
  EXPECT_FALSE(record.load());
  EXPECT_EQ(-1, record.takeStored(messageDigest(kOne), kOne.size()));
}

}  // namespace
