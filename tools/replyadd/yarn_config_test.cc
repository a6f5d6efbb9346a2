/*
 * Checks the configuration lookup at three levels: the path built from HOME, the parsing of single
 * lines through a table, and whole files written to a temporary directory.
 */
#include "tools/replyadd/yarn_config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(YarnConfig, PathIsUnderHome) {
  EXPECT_EQ("/home/u/yarn/config", yarnConfigPath("/home/u"));
}

TEST(YarnConfig, ReadsTheReplyPacketKeyOfOneLine) {
  struct Case {
    const char* line;
    const char* value;  // nullptr: the line names no packet
  };
  const Case cases[] = {
      {"reply-packet=/y/reply.zip", "/y/reply.zip"},
      {"Reply-Packet=/y/reply.zip", "/y/reply.zip"},  // any case
      {"reply-packet=  /y/r.zip more words", "/y/r.zip"},
      {"reply-packet =/y/r.zip", nullptr},  // the blank is part of the key
      {" reply-packet=/y/r.zip", nullptr},
      {"reply-packet=", nullptr},  // an empty value names nothing
      {"reply-packet=   ", nullptr},
      {"reply-packet", nullptr},
      {"=/y/r.zip", nullptr},
      {"home=/y", nullptr},
      {"reply-packet=a=b", "a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<std::string> value = replyPacketFromLine(c.line);
    EXPECT_EQ(c.value != nullptr, value.has_value());
    // EXPECT_EQ does not stop the test, so a missing value must not be dereferenced after a
    // mismatch.
    if (c.value && value) {
      EXPECT_EQ(c.value, *value);
    }
  }
}

TEST(YarnConfig, FirstUsableLineOfTheFileWins) {
  TempDir dir;
  // Three lines must be passed over: one without "=", one with an empty value, and one whose 600
  // leading characters push its "=" beyond the 511 kept. The upper-case key then wins over the
  // later /second.zip.
  dir.write("config",
            "; yarn\r\nreply-packet=\r\n" + std::string(600, 'x') +
                "reply-packet=/cut/off.zip\r\nREPLY-PACKET=C:\\yarn\\r.zip\r\n"
                "reply-packet=/second.zip\r\n");
  std::string value = "untouched";
  EXPECT_EQ(YarnConfigStatus::Found,
            readReplyPacketSetting(dir.file("config"), &value));
  EXPECT_EQ("C:\\yarn\\r.zip", value);
}

TEST(YarnConfig, ReportsMissingFileAndMissingEntry) {
  TempDir dir;
  std::string value = "untouched";
  EXPECT_EQ(YarnConfigStatus::CannotOpen,
            readReplyPacketSetting(dir.file("none"), &value));
  // The blank before "=" makes the second key a different one, so neither line counts.
  dir.write("config", "mail=x\nreply-packet =y\n");
  EXPECT_EQ(YarnConfigStatus::NoEntry,
            readReplyPacketSetting(dir.file("config"), &value));
  EXPECT_EQ("untouched", value);
}

}  // namespace
