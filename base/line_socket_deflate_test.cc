// The line channel with compression switched on (LineSocket::
// startCompression), against a scripted server that speaks raw deflate
// through a DeflateLink of its own.

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "base/deflate_link.h"
#include "base/line_socket.h"
#include "tests/support/script_server.h"

namespace {

// The server side after "206": decompresses what arrives until it holds
// want bytes (or the client is gone).
std::string receiveInflated(ScriptConnection& c, DeflateLink* link,
                            std::size_t want) {
  std::string text;
  std::string piece(4096, '\0');
  // The result can run past want, since a whole decompressed piece is appended before the length
  // is checked again.
  while (text.size() < want) {
    // Input already in the link is drained before the socket is read again: one received block can
    // inflate to more than piece holds, and waiting for new bytes first could block while the
    // wanted text is already here.
    while (link->hasInput()) {
      const ssize_t made = link->decompress(piece.data(), piece.size());
      if (made <= 0) break;
      text.append(piece.data(), static_cast<std::size_t>(made));
    }
    if (text.size() >= want) break;
    std::string bytes;
    if (!c.receive(&bytes)) break;
    std::copy_n(bytes.data(), bytes.size(), link->inputRoom());
    link->addInput(bytes.size());
  }
  return text;
}

// The lines differ only in their number, so they compress far better than the factor of five the
// wire check asks for.
std::string repeatedLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text +=
        "Subject: the same words again and again " + std::to_string(i) + "\r\n";
  return text;
}

}  // namespace

TEST(LineSocketDeflate, CompressesBothWaysAndCountsTheWire) {
  const std::string answer = "211 listing\r\n" + repeatedLines(500) + ".\r\n";
  std::string arrived;  // what the server decompressed
  ScriptServer server([&](ScriptConnection& c) {
    std::string line;
    if (!c.readLine(&line) || line != "COMPRESS DEFLATE") return;
    c.send("206 compression active\r\n");
    // The 206 answer still goes out plain; only what follows it passes through the link.
    std::unique_ptr<DeflateLink> link = DeflateLink::start();
    // Two commands sent one after the other come with one flush.
    arrived = receiveInflated(c, link.get(), 21);
    std::string wire;
    if (!link->compress(answer.data(), answer.size(), true, &wire)) return;
    c.send(wire);
    std::string rest;
    // Keeps the connection open until the client closes it, so the client's loop has to stop at
    // the "." line.
    while (c.receive(&rest)) {
    }
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "nntp", "tcp", server.port()), 0);
  ASSERT_EQ(17, socket.send("COMPRESS DEFLATE\n"));
  std::string line;
  ASSERT_TRUE(socket.readLine(&line, 100));
  EXPECT_EQ("206 compression active", line);
  ASSERT_TRUE(socket.startCompression());
  EXPECT_TRUE(socket.isCompressed());
  const unsigned long wireSentBefore = socket.wireSent();
  EXPECT_EQ(18, socket.wireSent()) << "CR LF counted on the wire";
  ASSERT_EQ(10, socket.send("GROUP a.b\n"));
  // The command is counted as sent but stays inside the compressor; the first readLine below
  // flushes both commands together, 11 + 10 = 21 bytes with CR LF, which is what the server waits
  // for.
  EXPECT_EQ(wireSentBefore, socket.wireSent()) << "held until the next read";
  ASSERT_EQ(9, socket.send("XHDR 1-5\n"));
  std::vector<std::string> lines;
  while (socket.readLine(&line, 5118)) {
    lines.push_back(line);
    if (line == ".") break;
  }
  // The server fills arrived before it sends its answer, so the text is complete once the lines
  // have been read. It holds CR LF because line ends are converted before compression.
  EXPECT_EQ("GROUP a.b\r\nXHDR 1-5\r\n", arrived);
  // The status line, 500 numbered lines and the final dot; number 499 therefore stands at index
  // 500.
  ASSERT_EQ(502u, lines.size());
  EXPECT_EQ("211 listing", lines.front());
  EXPECT_EQ("Subject: the same words again and again 499", lines[500]);
  // The caller's counters count the text; the wire the compressed bytes.
  const std::string greeting = "206 compression active\n";  // LF only
  // One CR for each of the 502 lines is not counted: 23 + 22406 - 502 = 21927.
  const unsigned long textReceived = greeting.size() + answer.size() - 502;
  EXPECT_EQ(textReceived, socket.received());
  EXPECT_LT(socket.wireReceived() * 5, socket.received());
  EXPECT_GT(socket.wireSent(), wireSentBefore);
  // Closing comes before waitIdle because the handler reads until the client is gone.
  socket.close();
  server.waitIdle();
}

TEST(LineSocketDeflate, RefusesToSwitchOverBytesAlreadyRead) {
  ScriptServer server([](ScriptConnection& c) {
    std::string line;
    if (!c.readLine(&line)) return;
    // Bytes after the answer, before the client could switch.
    c.send("206 go\r\nXYZ");
    while (c.readLine(&line)) {
    }
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "nntp", "tcp", server.port()), 0);
  ASSERT_EQ(17, socket.send("COMPRESS DEFLATE\n"));
  std::string line;
  ASSERT_TRUE(socket.readLine(&line, 100));
  ASSERT_EQ("206 go", line);
  // Cleared so that the EPROTO below can only come from the refused switch.
  errno = 0;
  EXPECT_FALSE(socket.startCompression());
  EXPECT_EQ(EPROTO, errno);
  EXPECT_FALSE(socket.isConnected());
  // No close is needed first: the refused switch has closed the connection, which ends the
  // server's loop.
  server.waitIdle();
}

TEST(LineSocketDeflate, AnswerThatIsNoDeflateEndsTheConnection) {
  ScriptServer server([](ScriptConnection& c) {
    std::string line;
    if (!c.readLine(&line)) return;
    c.send("206 go\r\n");
    std::string bytes;
    // Waits for the client's first compressed bytes. Sent straight after the 206, the bad block
    // could already be buffered at the switch, and startCompression would refuse instead of the
    // read failing.
    if (!c.receive(&bytes)) return;
    c.send(std::string("\xff\xff\xff\xff", 4));  // block type 3: invalid
    while (c.receive(&bytes)) {
    }
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "nntp", "tcp", server.port()), 0);
  ASSERT_EQ(17, socket.send("COMPRESS DEFLATE\n"));
  std::string line;
  ASSERT_TRUE(socket.readLine(&line, 100));
  ASSERT_TRUE(socket.startCompression());
  // Succeeds because the command is only held; the readLine that follows flushes it, which
  // releases the server to send its bad block.
  ASSERT_EQ(5, socket.send("DATE\n"));
  EXPECT_FALSE(socket.readLine(&line, 100));
  // EPROTO tells broken compressed data from an ordinary end of the connection, which reads report
  // as ECONNRESET.
  EXPECT_EQ(EPROTO, errno);
  socket.close();
  server.waitIdle();
}
