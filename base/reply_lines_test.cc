#include "base/reply_lines.h"

#include <gtest/gtest.h>

#include "base/line_socket.h"
#include "tests/support/script_server.h"

TEST(ReplyCode, TakesThreeLeadingDigits) {
  EXPECT_EQ(211, replyCode("211 5 1 5 group"));
  EXPECT_EQ(200, replyCode("200"));
  EXPECT_EQ(-1, replyCode("20"));
  EXPECT_EQ(-1, replyCode("2x0 oops"));
  EXPECT_EQ(-1, replyCode(""));
}

TEST(DotBlocks, UnstuffAndStuffLeadingDots) {
  ScriptServer server([](ScriptConnection& c) {
    c.send("first\r\n..dotted\r\n.\r\n");
    std::vector<std::string> block;
    c.readBlock(&block);
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
  std::string line;
  EXPECT_EQ(BlockLine::Data, readBlockLine(&socket, &line, 100));
  EXPECT_EQ("first", line);
  EXPECT_EQ(BlockLine::Data, readBlockLine(&socket, &line, 100));
  EXPECT_EQ(".dotted", line);
  EXPECT_EQ(BlockLine::End, readBlockLine(&socket, &line, 100));
  BlockWriter writer(&socket);
  EXPECT_TRUE(writer.line(".starts with a dot"));
  EXPECT_TRUE(writer.line(""));
  EXPECT_TRUE(writer.line("plain"));
  EXPECT_TRUE(writer.finish());
  server.waitIdle();
  EXPECT_EQ(BlockLine::Broken, readBlockLine(&socket, &line, 100));
  std::vector<std::string> expected = {"..starts with a dot", "", "plain", "."};
  EXPECT_EQ(expected, server.allLines());
}

TEST(DotBlocks, WriterKeepsReportingAFailedSend) {
  LineSocket socket;  // never connected: every send fails
  BlockWriter writer(&socket);
  EXPECT_TRUE(writer.line("queued, not sent yet"));
  EXPECT_FALSE(writer.flush());
  EXPECT_FALSE(writer.line("after the failure"));
  EXPECT_FALSE(writer.raw("raw text"));
  EXPECT_FALSE(writer.finish());
}
