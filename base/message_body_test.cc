#include "base/message_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_stream.h"
#include "base/line_socket.h"
#include "tests/support/failing_read_stream.h"
#include "tests/support/memory_source.h"
#include "tests/support/script_server.h"

namespace {

using namespace std::string_literals;  // messages that hold NUL bytes
using Lines = std::vector<std::string>;

// A server that greets, reads one text up to its lone "." keeping the raw
// bytes (each line with the CR LF the channel put on the wire), and
// answers it. connect() returns once the greeting came, so the handler runs.
class TextSink {
 public:
  TextSink()
      : server_([this](ScriptConnection& c) {
          if (!c.send("hi\r\n")) return;
          std::string line;
          while (c.readLine(&line)) {
            wire_ += line + "\r\n";
            if (line == ".") {
              (void)c.send("done\r\n");
              return;
            }
          }
        }) {}

  bool connect(LineSocket* socket) {
    std::string greeting;
    return socket->connect("127.0.0.1", "0", "tcp", server_.port()) > 0 &&
           socket->readLine(&greeting, 100);
  }
  // Waits until the server is done, then the bytes it received.
  std::string wire() {
    server_.waitIdle();
    return wire_;
  }

 private:
  std::string wire_;  // written by the handler, read after waitIdle
  ScriptServer server_;
};

constexpr const char* kHeader = "X-Added: yes";

TEST(MessageBody, SendsTheTextConvertedStuffedAndEnded) {
  constexpr HeaderFilter kKeep = HeaderFilter::KeepAll;
  constexpr HeaderFilter kDrop = HeaderFilter::DropBcc;
  struct Case {
    const char* name;
    std::string message;
    HeaderFilter filter;
    std::string wire;
  };
  const Case cases[] = {
      {"header line before the first empty line, CR LF kept once",
       "A: b\r\nC: d\n\r\nbody\r\n\nmore\n", kKeep,
       "A: b\r\nC: d\r\nX-Added: yes\r\n\r\nbody\r\n\r\nmore\r\n.\r\n"},
      {"no empty line: no added header", "A: b\nC: d\n", kKeep,
       "A: b\r\nC: d\r\n.\r\n"},
      {"leading dots doubled, a lone dot as ..", "A: b\n\n.\n..\n.x\nx.\n",
       kKeep, "A: b\r\nX-Added: yes\r\n\r\n..\r\n...\r\n..x\r\nx.\r\n.\r\n"},
      {"a last line without line end gets one", "A: b\n\nlast", kKeep,
       "A: b\r\nX-Added: yes\r\n\r\nlast\r\n.\r\n"},
      {"a last lone dot without line end", "A: b\n\n.", kKeep,
       "A: b\r\nX-Added: yes\r\n\r\n..\r\n.\r\n"},
      {"NUL bytes dropped", "A: \0b\n\nx\0\0y\n"s, kKeep,
       "A: b\r\nX-Added: yes\r\n\r\nxy\r\n.\r\n"},
      {"only the first piece of a long line stands at its start",
       "A: b\n\n." + std::string(6000, 'q') + "\n.\n", kKeep,
       "A: b\r\nX-Added: yes\r\n\r\n.." + std::string(6000, 'q') +
           "\r\n..\r\n.\r\n"},
      {"a later empty line is no header end", "\nA: b\n\n", kKeep,
       "X-Added: yes\r\n\r\nA: b\r\n\r\n.\r\n"},
      // Blind copies.
      {"Bcc kept for news", "To: a\nBcc: b\n\nx\n", kKeep,
       "To: a\r\nBcc: b\r\nX-Added: yes\r\n\r\nx\r\n.\r\n"},
      {"Bcc lines and their continuations dropped",
       "To: a\r\nbcc: b,\r\n\tc,\r\n d\r\nCc: e\r\nBCC:f\r\nBcc : g\r\n"
       "\r\nBcc: body\r\n",
       kDrop, "To: a\r\nCc: e\r\nX-Added: yes\r\n\r\nBcc: body\r\n.\r\n"},
      {"a long Bcc line goes whole",
       "Bcc: " + std::string(6000, 'b') + "\n\tc\nTo: a\n\nx\n", kDrop,
       "To: a\r\nX-Added: yes\r\n\r\nx\r\n.\r\n"},
      {"names that only begin like Bcc stay",
       "Bccx: a\nBcc-Copy: b\nX-Bcc: c\n\nx\n", kDrop,
       "Bccx: a\r\nBcc-Copy: b\r\nX-Bcc: c\r\nX-Added: yes\r\n\r\nx\r\n.\r\n"},
      {"a last Bcc line of a header without empty line", "To: a\nBcc: b", kDrop,
       "To: a\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSink sink;
    LineSocket socket;
    ASSERT_TRUE(sink.connect(&socket));
    // What follows the message in its file must never go out.
    Source source("front" + c.message + "Next: message\n", 5);
    EXPECT_EQ(BodySent::Sent,
              sendMessageBody(&socket, &source.stream,
                              static_cast<long>(c.message.size()), kHeader,
                              c.filter));
    EXPECT_EQ(static_cast<long>(5 + c.message.size()), source.stream.tell());
    EXPECT_EQ(c.wire, sink.wire());
  }
}

TEST(MessageBody, AnEmptyHeaderAddsNothing) {
  TextSink sink;
  LineSocket socket;
  ASSERT_TRUE(sink.connect(&socket));
  Source source("A: b\n\nx\n");
  EXPECT_EQ(BodySent::Sent, sendMessageBody(&socket, &source.stream, 8, "",
                                            HeaderFilter::KeepAll));
  EXPECT_EQ("A: b\r\n\r\nx\r\n.\r\n", sink.wire());
}

TEST(MessageBody, AMessageCutShortByTheFileIsNeverEnded) {
  TextSink sink;
  LineSocket socket;
  ASSERT_TRUE(sink.connect(&socket));
  const std::string message = "A: b\n\nline one\nline two\n";
  FailingReadStream source(message + "next",
                           static_cast<long>(message.find("line two")));
  EXPECT_EQ(BodySent::SourceFailed,
            sendMessageBody(&socket, &source, static_cast<long>(message.size()),
                            kHeader, HeaderFilter::KeepAll));
  EXPECT_EQ(static_cast<long>(message.size()), source.tell());
  socket.close();
  EXPECT_EQ(std::string::npos, sink.wire().find("\r\n.\r\n"));
}

TEST(MessageBody, AFailedSendIsReported) {
  LineSocket socket;  // never connected: every send fails
  Source source("A: b\n\nx\n");
  EXPECT_EQ(BodySent::SendFailed,
            sendMessageBody(&socket, &source.stream, 8, kHeader,
                            HeaderFilter::KeepAll));
  EXPECT_EQ(8, source.stream.tell());
}

}  // namespace
