#include "reply/sent_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/file_stream.h"
#include "tests/support/temp_dir.h"

namespace {

SentMessage message(const std::string& file, long offset,
                    std::string_view text) {
  return SentMessage{file, offset, static_cast<long>(text.size()),
                     messageDigest(text)};
}

TEST(SentRecordLine, OnlyWholeLinesParse) {
  const SentMessage sent{"MAIL.msg", 1234, 567, 0x0123456789abcdefULL};
  const std::string line = sentRecordLine(sent);
  EXPECT_EQ(line, "MAIL.msg\t1234\t567\t0123456789abcdef\n");
  SentMessage parsed;
  ASSERT_TRUE(parseSentRecordLine(line, &parsed));
  EXPECT_EQ(parsed.fileName, "MAIL.msg");
  EXPECT_EQ(parsed.offset, 1234);
  EXPECT_EQ(parsed.length, 567);
  EXPECT_EQ(parsed.digest, 0x0123456789abcdefULL);
  // Every cut of the line, as a kill in the middle of its write leaves it.
  for (std::size_t cut = 0; cut < line.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(parseSentRecordLine(line.substr(0, cut), &parsed));
    if (cut + 1 < line.size()) {
      EXPECT_FALSE(parseSentRecordLine(line.substr(0, cut) + "\n", &parsed));
    }
  }
  for (const char* bad :
       {"\t1\t2\t0123456789abcdef\n", "M\t-1\t2\t0123456789abcdef\n",
        "M\t1\t2\t0123456789ABCDEF\n", "M\t1\t2\t0123456789abcdef\tx\n",
        "M\t1 \t2\t0123456789abcdef\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseSentRecordLine(bad, &parsed));
  }
}

TEST(SentRecordDigest, FollowsTheBytesInPieces) {
  EXPECT_EQ(messageDigest("ab"), messageDigest("b", messageDigest("a")));
  EXPECT_NE(messageDigest("ab"), messageDigest("ba"));
  TempDir dir;
  dir.write("M", "xxhello worldyy");
  FileStream file;
  ASSERT_TRUE(file.open(dir.file("M").c_str(), FileStream::kRead, true, false));
  std::uint64_t digest = 0;
  ASSERT_TRUE(fileDigest(&file, 2, 11, &digest));
  EXPECT_EQ(digest, messageDigest("hello world"));
  EXPECT_FALSE(fileDigest(&file, 2, 14, &digest));  // past the end
  // A message longer than the stream's read-ahead, and one read again
  // after a seek back into what is buffered.
  std::string big;
  for (int i = 0; i < 100000; ++i)
    big.push_back(static_cast<char>('a' + i % 26));
  dir.write("BIG", "xyz" + big + "tail");
  FileStream bigFile;
  ASSERT_TRUE(
      bigFile.open(dir.file("BIG").c_str(), FileStream::kRead, true, false));
  ASSERT_TRUE(fileDigest(&bigFile, 3, static_cast<long>(big.size()), &digest));
  EXPECT_EQ(messageDigest(big), digest);
  ASSERT_TRUE(fileDigest(&bigFile, 99000, 1007, &digest));
  ASSERT_TRUE(fileDigest(&bigFile, 99000, 1007, &digest));
  EXPECT_EQ(messageDigest(big.substr(98997) + "tail"), digest);
  EXPECT_FALSE(fileDigest(&bigFile, 99000, 1008, &digest));
}

TEST(SentRecord, RemembersAcrossRunsAndDropsSentFiles) {
  TempDir dir;
  const std::string path = dir.file("replies.sent");
  const std::string kept = dir.file("KEPT.MSG");
  const std::string gone = dir.file("GONE.MSG");
  dir.write("KEPT.MSG", "x");
  {
    SentRecord record;
    ASSERT_TRUE(record.load(path));
    EXPECT_FALSE(dir.exists("replies.sent"));  // nothing added: no file
    ASSERT_TRUE(record.add(message(kept, 0, "one")));
    ASSERT_TRUE(record.add(message(gone, 0, "two")));
    EXPECT_TRUE(record.has(message(kept, 0, "one")));
    ASSERT_TRUE(record.finish());  // GONE.MSG does not exist
  }
  EXPECT_EQ(dir.read("replies.sent"), sentRecordLine(message(kept, 0, "one")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A kill cut the next line short: the next run passes it over and puts
  // its own entries on lines of their own.
  dir.write("replies.sent", dir.read("replies.sent") + "KEPT.MSG\t3\t4\t01");
  SentRecord record;
  ASSERT_TRUE(record.load(path));
  EXPECT_TRUE(record.has(message(kept, 0, "one")));
  // Same place, other bytes (a new file under a sent one's name): not sent.
  EXPECT_FALSE(record.has(message(kept, 0, "uno")));
  EXPECT_FALSE(record.has(message(kept, 1, "one")));
  ASSERT_TRUE(record.add(message(kept, 3, "four")));
  ASSERT_TRUE(record.finish());
  SentRecord again;
  ASSERT_TRUE(again.load(path));
  EXPECT_TRUE(again.has(message(kept, 3, "four")));
  EXPECT_TRUE(again.has(message(kept, 0, "one")));

  // Once every file is gone, so is the record.
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  ASSERT_TRUE(again.finish());
  EXPECT_FALSE(dir.exists("replies.sent"));
}

TEST(SentRecord, UnreadableRecordStopsTheRun) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("replies.sent").c_str(), 0700), 0);
  SentRecord record;
  EXPECT_FALSE(record.load(dir.file("replies.sent")));
}

}  // namespace
