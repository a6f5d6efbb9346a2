/*
 * Runs the reply code parser on plain strings and the block functions over real loopback
 * connections, where a ScriptServer plays the other side. Most block tests let it send fixed bytes
 * and close, then check the stored bytes, the log view and the result that ended the reading. The
 * writer is checked by the lines the server received, and by a socket that was never connected.
 */
#include "base/reply_lines.h"

#include <gtest/gtest.h>

#include "base/file_stream.h"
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
  // The script sends a whole block first and then reads one, so the client below has to read up to
  // End before it writes.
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
  // The server's record is complete only once its script has run; by then its side is closed, so
  // the next read reports Broken.
  server.waitIdle();
  EXPECT_EQ(BlockLine::Broken, readBlockLine(&socket, &line, 100));
  // These are the lines as they crossed the wire: the leading dot is still doubled and the lone
  // "." is included.
  std::vector<std::string> expected = {"..starts with a dot", "", "plain", "."};
  EXPECT_EQ(expected, server.allLines());
}

TEST(DotBlocks, WriterKeepsReportingAFailedSend) {
  LineSocket socket;  // never connected: every send fails
  BlockWriter writer(&socket);
  // This succeeds without a connection because the text is far below the 64 KiB that trigger a
  // send; the flush is the first to fail.
  EXPECT_TRUE(writer.line("queued, not sent yet"));
  EXPECT_FALSE(writer.flush());
  EXPECT_FALSE(writer.line("after the failure"));
  EXPECT_FALSE(writer.raw("raw text"));
  EXPECT_FALSE(writer.finish());
}

namespace {

// A server that sends bytes and closes.
ScriptServer::Handler sendsAndCloses(std::string bytes) {
  // The handler keeps its own copy of bytes, since it runs after this function has returned. A
  // std::string also carries NUL bytes through.
  return [bytes](ScriptConnection& c) { c.send(bytes); };
}

// Reads one block with copyBlockLine; returns the stored bytes and the last
// result.
std::string copyBlock(const std::string& wire, BlockLine* last,
                      std::vector<std::string>* views = nullptr) {
  ScriptServer server(sendsAndCloses(wire));
  LineSocket socket;
  EXPECT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
  MemoryStream sink;
  (void)sink.openTemp();
  std::string view;
  for (;;) {
    *last = copyBlockLine(&socket, &sink, &view, 8);
    // Any result but Data ends the loop, so *last tells a finished block from a broken one; the
    // view of that last call is not recorded.
    if (*last != BlockLine::Data) break;
    if (views != nullptr) views->push_back(view);
  }
  return std::string(sink.contents().substr(0, sink.tell()));
}

}  // namespace

TEST(DotBlocks, CopiesLinesWholeAndByteForByte) {
  struct Case {
    const char* name;
    std::string wire;
    std::string stored;
    BlockLine last;
  };
  const std::string huge(1 << 20, 'h');
  // Wires with a NUL need their explicit length, or the string would stop there. In the stuffing
  // case 9001 dots arrive and 9000 are stored: one dot goes per line, not one per piece. The "line
  // t" case shows that a broken line's bytes stay in the sink, without a "\n".
  const Case cases[] = {
      {"a megabyte line", huge + "\r\n.\r\n", huge + "\n", BlockLine::End},
      {"NUL and lone CR kept", std::string("a\0b\rc\r\n.\r\n", 10),
       std::string("a\0b\rc\n", 6), BlockLine::End},
      {"CR CR LF keeps one CR", "x\r\r\n.\r\n", "x\r\n", BlockLine::End},
      {"stuffing dot goes, also on a long line",
       "..\r\n." + std::string(9000, '.') + "\r\n.\r\n",
       ".\n" + std::string(9000, '.') + "\n", BlockLine::End},
      {"bare LF ends a line", "one\ntwo\r\n.\n", "one\ntwo\n", BlockLine::End},
      {"a last '.' without its line end is no end", "line one\r\n.",
       "line one\n", BlockLine::Broken},
      {"a last line without line end is broken", "line one\r\nline t",
       "line one\nline t", BlockLine::Broken},
      {"nothing at all", "", "", BlockLine::Broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockLine last = BlockLine::Data;
    EXPECT_EQ(c.stored, copyBlock(c.wire, &last));
    EXPECT_EQ(c.last, last);
  }
}

// The limit of 8 counts only kept characters: "From: a" is 7, the NUL is skipped and "b" fills the
// view. The blank line is data with an empty view, since End needs a dot.
TEST(DotBlocks, CopyGivesTheLineCutForTheLogWithoutCrAndNul) {
  BlockLine last = BlockLine::Data;
  std::vector<std::string> views;
  (void)copyBlock(std::string("From: a\0b\rcdefghij\r\n.x\r\n\r\n.\r\n", 29),
                  &last, &views);
  EXPECT_EQ(BlockLine::End, last);
  const std::vector<std::string> expected = {"From: ab", "x", ""};
  EXPECT_EQ(expected, views);
}

TEST(DotBlocks, CopyReportsAFailedStore) {
  ScriptServer server(sendsAndCloses("a line\r\n.\r\n"));
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
  // A null view is allowed as well: the line is then only stored.
  FileStream closed;  // every write fails
  EXPECT_EQ(BlockLine::Unstored, copyBlockLine(&socket, &closed, nullptr, 0));
}

TEST(DotBlocks, ReadLineEndsBrokenWithoutLineEnd) {
  // Neither wire's last line has its line end, so it is discarded before its dot is looked at, and
  // *line comes back empty instead of holding "half".
  for (const char* wire : {"first\r\n.", "first\r\nhalf"}) {
    SCOPED_TRACE(wire);
    ScriptServer server(sendsAndCloses(wire));
    LineSocket socket;
    ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
    std::string line;
    EXPECT_EQ(BlockLine::Data, readBlockLine(&socket, &line, 100));
    EXPECT_EQ(BlockLine::Broken, readBlockLine(&socket, &line, 100));
    EXPECT_EQ("", line);
  }
}
