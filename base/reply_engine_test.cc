#include "base/reply_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/line_socket.h"
#include "tests/support/script_server.h"

namespace {

using Lines = std::vector<std::string>;

// A server that sends bytes at once and then reads until the client
// leaves, or with endsAfterSending ends the connection; a socket connected
// to it.
class Peer {
 public:
  explicit Peer(std::string bytes, bool endsAfterSending = false)
      : server_(
            [bytes = std::move(bytes), endsAfterSending](ScriptConnection& c) {
              if (!c.send(bytes)) return;
              if (endsAfterSending) {
                c.drop();
                return;
              }
              std::string line;
              while (c.readLine(&line)) {
              }
            }) {
    isConnected_ = socket.connect("127.0.0.1", "0", "tcp", server_.port()) > 0;
  }

  bool isConnected() const { return isConnected_; }
  // Closes the socket and returns the lines the server read.
  Lines sent() {
    socket.close();
    server_.waitIdle();
    return server_.allLines();
  }

  LineSocket socket;

 private:
  ScriptServer server_;
  bool isConnected_ = false;
};

TEST(ReplyEngine, SendsACommandAndReadsItsStatusLine) {
  Peer peer("200 fine\r\n" + std::string(30, 'x') + "\r\n");
  ASSERT_TRUE(peer.isConnected());
  ReplyEngine engine(&peer.socket);
  Lines trace;
  engine.setTraceSink([&trace](bool isSent, std::string_view line) {
    trace.push_back((isSent ? "> " : "< ") + std::string(line));
  });
  std::string status;
  EXPECT_EQ(ReplyRead::Answered, engine.request("STAT", &status, 100));
  EXPECT_EQ("200 fine", status);
  // The line cut applies to status lines; the rest of the line is dropped.
  EXPECT_TRUE(engine.send("PASS secret", "PASS *"));
  EXPECT_TRUE(engine.readStatus(&status, 10));
  EXPECT_EQ(std::string(10, 'x'), status);
  engine.traceSent(".");
  EXPECT_EQ((Lines{"> STAT", "< 200 fine", "> PASS *", "< xxxxxxxxxx", "> ."}),
            trace);
  EXPECT_EQ((Lines{"STAT", "PASS secret"}), peer.sent());
  // Closed now: nothing can be sent, nothing comes.
  EXPECT_EQ(ReplyRead::NotSent, engine.request("QUIT", &status, 100));
  EXPECT_EQ("", status);
}

TEST(ReplyEngine, NoReplyWhenTheConnectionEnds) {
  ScriptServer server([](ScriptConnection& c) {
    std::string line;
    (void)c.readLine(&line);
    c.drop();
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
  ReplyEngine engine(&socket);
  std::string status = "old";
  EXPECT_EQ(ReplyRead::NoReply, engine.request("NOOP", &status, 100));
  EXPECT_EQ("", status);
}

TEST(ReplyEngine, ReadsContinuedRepliesWithinTheirBound) {
  struct Case {
    const char* name;
    std::string bytes;
    ReplyBound bound;
    ReplyRead read;
    const char* status;
    Lines texts;
  };
  const Case cases[] = {
      {"one line",
       "250 ok\r\n",
       {10, 100},
       ReplyRead::Answered,
       "250 ok",
       {"ok"}},
      {"continued",
       "250-a\r\n250-b c\r\n250 d\r\n",
       {10, 100},
       ReplyRead::Answered,
       "250 d",
       {"a", "b c", "d"}},
      {"short lines end the reply",
       "250-a\r\n25\r\n",
       {10, 100},
       ReplyRead::Answered,
       "25",
       {"a", ""}},
      {"the last line at the line bound",
       "250-a\r\n250-b\r\n250 c\r\n",
       {3, 100},
       ReplyRead::Answered,
       "250 c",
       {"a", "b", "c"}},
      {"one line past it",
       "250-a\r\n250-b\r\n250-c\r\n250 d\r\n",
       {3, 100},
       ReplyRead::TooLarge,
       "250 d",
       {"a", "b", "c"}},
      // 6 bytes a line, the line end counted.
      {"at the byte bound",
       "250-a\r\n250 b\r\n",
       {10, 12},
       ReplyRead::Answered,
       "250 b",
       {"a", "b"}},
      {"one byte past it",
       "250-a\r\n250 bc\r\n",
       {10, 12},
       ReplyRead::TooLarge,
       "250 bc",
       {"a"}},
      {"connection ends inside",
       "250-a\r\n",
       {10, 100},
       ReplyRead::NoReply,
       "",
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.bytes, true);
    ASSERT_TRUE(peer.isConnected());
    ReplyEngine engine(&peer.socket);
    std::string status;
    Lines texts;
    EXPECT_EQ(c.read, engine.readContinued(&status, 100, c.bound, &texts));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.texts, texts);
  }
}

TEST(ReplyEngine, ReadsDotEndedBlocksWithinTheirBound) {
  struct Case {
    const char* name;
    std::string bytes;
    ReplyBound bound;
    ReplyRead read;
    Lines lines;
  };
  const Case cases[] = {
      {"unstuffed lines",
       "a\r\n..b\r\n.c\r\n\r\n.\r\n",
       {10, 100},
       ReplyRead::Answered,
       {"a", ".b", "c", ""}},
      {"empty block", ".\r\n", {0, 0}, ReplyRead::Answered, {}},
      {"at the line bound",
       "a\r\nb\r\n.\r\n",
       {2, 100},
       ReplyRead::Answered,
       {"a", "b"}},
      {"one line past it",
       "a\r\nb\r\nc\r\n.\r\n",
       {2, 100},
       ReplyRead::TooLarge,
       {"a", "b"}},
      {"at the byte bound",
       "ab\r\nc\r\n.\r\n",
       {10, 5},
       ReplyRead::Answered,
       {"ab", "c"}},
      {"one byte past it",
       "ab\r\ncd\r\n.\r\n",
       {10, 5},
       ReplyRead::TooLarge,
       {"ab"}},
      {"broken off", "a\r\nb\r\n", {10, 100}, ReplyRead::Broken, {"a", "b"}},
      {"a last dot without its line end is no end",
       "a\r\n.",
       {10, 100},
       ReplyRead::Broken,
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.bytes, true);
    ASSERT_TRUE(peer.isConnected());
    ReplyEngine engine(&peer.socket);
    Lines lines = {"stale"};
    EXPECT_EQ(c.read, engine.readBlock(100, c.bound, &lines));
    EXPECT_EQ(c.lines, lines);
  }
}

TEST(ReplyEngine, TheConsumerMayStopABlock) {
  Peer peer("a\r\nb\r\nc\r\n.\r\n");
  ASSERT_TRUE(peer.isConnected());
  ReplyEngine engine(&peer.socket);
  Lines seen;
  EXPECT_EQ(ReplyRead::Stopped,
            engine.readBlock(100, ReplyBound{10, 100},
                             [&seen](std::string_view line) {
                               seen.emplace_back(line);
                               return line != "b";
                             }));
  EXPECT_EQ((Lines{"a", "b"}), seen);
  std::string rest;
  EXPECT_TRUE(peer.socket.readLine(&rest, 100));  // the rest stays unread
  EXPECT_EQ("c", rest);
}

TEST(ReplyEngine, AnEndlessAnswerEndsAtItsBound) {
  // The server never stops; the client holds no more than the bound.
  ScriptServer server([](ScriptConnection& c) {
    const std::string chunk = [] {
      std::string lines;
      for (int i = 0; i < 100; ++i)
        lines += "250-" + std::string(60, 'k') + "\r\n";
      return lines;
    }();
    while (c.send(chunk)) {
    }
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
  ReplyEngine engine(&socket);
  std::string status;
  Lines texts;
  EXPECT_EQ(
      ReplyRead::TooLarge,
      engine.readContinued(&status, 100, ReplyBound{5000, 1 << 20}, &texts));
  EXPECT_EQ(5000u, texts.size());
  socket.close();  // wakes the server
}

TEST(TlsFailureText, NamesHostAndReason) {
  EXPECT_EQ("TLS with news.example failed: certificate has expired",
            tlsFailureText("news.example", "certificate has expired"));
}

}  // namespace
