/*
 * Runs downloadMail and queryMailStatus against a fake POP3 server, and copyMailToPacket against
 * memory streams. A download test scripts the server's mailbox and, where needed, a hook that
 * replaces single replies. It then compares the commands the server received, the messages it
 * still holds, the bytes in the packet and the text logged. Checking both server and packet
 * matters because a message may leave the server only once it is stored. The copy tests at the end
 * need no server and look at the packet file directly.
 */
#include "mail/mail_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file_stream.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/output_capture.h"
#include "tests/support/packet_frames.h"
#include "tests/support/test_report.h"

namespace {

using Lines = std::vector<std::string>;
using Fault = FakePop3Server::Fault;

// What openMailbox sends on a connection when APOP is off. With -D each reconnection repeats these
// three lines, so the expected sessions are built from them.
const Lines kLogin = {"USER mrose", "PASS tanstaaf", "STAT"};
// The texts cover different paths: the first has a From header, which receiveMessage logs; the
// second has a body line starting with a dot, which the protocol doubles on the wire, and a body
// line starting with "From"; the third carries bytes above 127.
const std::vector<std::string> kThree = {
    "From: a@x\nSubject: one\n\nfirst\n",
    "Subject: two\n\n.dot line\nFrom here\n",
    "Subject: three\n\n\xe9t\xe9\n",
};

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Standard output without the transfer progress of the messages: every
// "(NNNNNk)" followed by eight backspaces.
std::string withoutProgress(const std::string& output) {
  // One progress mark is "(", five digits, "k" and ")", which makes 8 characters, plus 8
  // backspaces, so 16. The k is therefore at index 6 and the closing bracket at 7.
  static constexpr std::size_t kShownChars = 16;
  std::string rest;
  for (std::size_t i = 0; i < output.size();) {
    const std::string_view tail = std::string_view(output).substr(i);
    if (tail.size() >= kShownChars && tail[0] == '(' && tail[6] == 'k' &&
        tail[7] == ')' && tail.substr(8, 8) == std::string(8, '\b')) {
      i += kShownChars;
      continue;
    }
    rest.push_back(output[i++]);
  }
  return rest;
}

// Holds one packet and one set of run flags per test. Fresh flags matter because the "connected"
// and "you have" lines are logged just once per set, so flags shared between tests would make the
// expected output depend on test order.
class MailDownloadTest : public testing::Test {
 protected:
  Pop3Settings settings(bool useApop = false) {
    Pop3Settings s;
    s.useApop = useApop;
    // Without this the session would fall back to the process-wide flags of pop3RunFlags().
    s.flags = &flags_;
    s.sleep = [](int) {};
    return s;
  }
  ServerUrl url(const FakePop3Server& server) {
    ServerUrl u;
    u.host = "127.0.0.1";
    u.user = FakePop3Server::kApopUser;
    u.password = FakePop3Server::kApopPassword;
    u.port = server.port();
    return u;
  }
  // Runs the download against server, capturing the console.
  bool download(FakePop3Server& server, MailDownloadOptions options = {},
                PacketWriter* packet = nullptr) {
    // Both captures end with this function, so their texts are saved in members for the test to
    // compare afterwards.
    OutputCapture capturedStdout(1);
    OutputCapture capturedStderr(2);
    const bool result =
        downloadMail(url(server), options, settings(),
                     packet != nullptr ? *packet : report_.writer());
    stderr_ = capturedStderr.text();
    stdout_ = capturedStdout.text();
    // The tests read the server's command list and mailbox next, so the server must have finished
    // with the connection first.
    server.waitIdle();
    return result;
  }
  std::string areas() const { return report_.dir().read("AREAS"); }
  std::string mailFile() const { return report_.dir().read("0000001.MSG"); }

  TestReport report_;
  Pop3RunFlags flags_;
  std::string stdout_;
  std::string stderr_;
};

TEST_F(MailDownloadTest, FetchesCopiesAndDeletesEveryMessage) {
  FakePop3Server server(kThree);
  ASSERT_TRUE(download(server));
  // Each DELE follows its own RETR because a message is marked for deletion only after it was
  // copied. The single QUIT at the end commits the three deletions together.
  EXPECT_EQ(concat(kLogin, {"RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3",
                            "DELE 3", "QUIT"}),
            server.allLines());
  EXPECT_EQ(0u, server.messages().size());
  EXPECT_EQ("0000001\tEmail\tbn\n", areas());
  EXPECT_EQ(framed(kThree), mailFile());
  // The percentage comes before each RETR; the erase line at the end.
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: you have 3 mail messages\n"
      "\r33%\r66%\r100%\r                    \r",
      withoutProgress(stdout_));
  // Proves that progress was shown at all; withoutProgress would otherwise hide its absence. Even
  // a tiny message shows "(00000k)", because receiveMessage starts with -1 as the last value
  // shown.
  EXPECT_NE(stdout_, withoutProgress(stdout_));
  EXPECT_EQ("", stderr_);
}

TEST_F(MailDownloadTest, EmptyMailboxQuitsAndSucceeds) {
  FakePop3Server server({});
  ASSERT_TRUE(download(server));
  EXPECT_EQ(concat(kLogin, {"QUIT"}), server.allLines());
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: you have 0 mail messages\n"
      "\r                    \r",
      stdout_);
  // With no message stored, the mail area is not even listed in the packet.
  EXPECT_EQ("", areas());
  EXPECT_NE(std::string::npos,
            report_.log().find("kelpie: you have 0 mail messages\n"));
}

TEST_F(MailDownloadTest, ReadOnlyKeepsEverythingButStillQuits) {
  // -D changes nothing with -r: no deletion, so no reconnection either.
  for (bool forceDelete : {false, true}) {
    SCOPED_TRACE(forceDelete ? "-r -D" : "-r");
    // A packet of its own for each round; in a shared one the second round would append its three
    // messages to those of the first.
    TestReport report;
    FakePop3Server server(kThree);
    MailDownloadOptions options;
    options.readOnly = true;
    options.forceDelete = forceDelete;
    ASSERT_TRUE(download(server, options, &report.writer()));
    EXPECT_EQ(concat(kLogin, {"RETR 1", "RETR 2", "RETR 3", "QUIT"}),
              server.allLines());
    EXPECT_EQ(1, server.connectionCount());
    EXPECT_EQ(kThree, server.messages());
    EXPECT_EQ(framed(kThree), report.dir().read("0000001.MSG"));
  }
}

TEST_F(MailDownloadTest, ForceDeleteCommitsEachMessageOnItsOwnConnection) {
  FakePop3Server server(kThree);
  MailDownloadOptions options;
  options.forceDelete = true;
  ASSERT_TRUE(download(server, options));
  const Lines one = concat(kLogin, {"RETR 1", "DELE 1", "QUIT"});
  // Each session asks for number 1 because the QUIT before it removed the previous message and the
  // server numbers the rest anew.
  EXPECT_EQ((std::vector<Lines>{one, one, one}), server.sessions());
  EXPECT_EQ(0u, server.messages().size());
  EXPECT_EQ(framed(kThree), mailFile());
  // Reconnections are not announced, and only the first STAT is logged.
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: you have 3 mail messages\n"
      "kelpie: From: a@x\n",
      report_.log());
}

TEST_F(MailDownloadTest, ForceDeleteStopsWhenReconnectionFindsNoMail) {
  FakePop3Server server(kThree);
  server.setFaultHook(
      [](const std::string& line, int session) -> std::optional<Fault> {
        // Sessions count from 0, so this is the third connection. The mailbox claims to be empty
        // although one message is left, as if another client had emptied it.
        if (session == 2 && line == "STAT") return Fault{"+OK 0 0\r\n"};
        return std::nullopt;
      });
  MailDownloadOptions options;
  options.forceDelete = true;
  // An empty mailbox after a reconnection counts as the end of the work and not as a failure.
  ASSERT_TRUE(download(server, options));
  const Lines one = concat(kLogin, {"RETR 1", "DELE 1", "QUIT"});
  EXPECT_EQ((std::vector<Lines>{one, one, concat(kLogin, {"QUIT"})}),
            server.sessions());
  EXPECT_EQ((std::vector<std::string>{kThree[2]}), server.messages());
  EXPECT_EQ(framed({kThree[0], kThree[1]}), mailFile());
}

TEST_F(MailDownloadTest, ForceDeleteFailedReconnectionIsLogged) {
  FakePop3Server server(kThree);
  server.setFaultHook(
      [](const std::string& line, int session) -> std::optional<Fault> {
        // An empty reply followed by a close. The login sees NoReply, so openMailbox returns -1 on
        // the second connection.
        if (session == 1 && line == "USER mrose") return Fault{"", true};
        return std::nullopt;
      });
  MailDownloadOptions options;
  options.forceDelete = true;
  EXPECT_FALSE(download(server, options));
  EXPECT_EQ(2, server.connectionCount());
  // The first message was committed by its QUIT and is in the packet.
  EXPECT_EQ((std::vector<std::string>{kThree[1], kThree[2]}),
            server.messages());
  EXPECT_EQ(framed({kThree[0]}), mailFile());
  EXPECT_NE(std::string::npos,
            report_.log().find(
                "kelpie: cannot reconnect to pop3 server 127.0.0.1\n"));
}

TEST_F(MailDownloadTest, ServerErrorsQuitAndCommitWhatIsInThePacket) {
  struct Case {
    const char* failing;
    const char* reply;
    Lines lines;
    std::vector<std::string> left;
  };
  // An -ERR and an unreadable reply both mean that the server still talks, so cleanUp sends QUIT
  // and DELE 1 takes effect. When DELE 2 is refused, message 2 is already in the packet but also
  // stays on the server.
  const Case cases[] = {
      {"RETR 2",
       "-ERR no such message\r\n",
       {"RETR 1", "DELE 1", "RETR 2", "QUIT"},
       {kThree[1], kThree[2]}},
      {"RETR 2",
       "what?\r\n",
       {"RETR 1", "DELE 1", "RETR 2", "QUIT"},
       {kThree[1], kThree[2]}},
      {"DELE 2",
       "-ERR cannot delete\r\n",
       {"RETR 1", "DELE 1", "RETR 2", "DELE 2", "QUIT"},
       {kThree[1], kThree[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " " + c.reply);
    TestReport report;
    FakePop3Server server(kThree);
    const std::string failing = c.failing;
    const std::string reply = c.reply;
    server.setFaultHook(
        [failing, reply](const std::string& line, int) -> std::optional<Fault> {
          if (line == failing) return Fault{reply};
          return std::nullopt;
        });
    EXPECT_FALSE(download(server, {}, &report.writer()));
    EXPECT_EQ(concat(kLogin, c.lines), server.allLines());
    EXPECT_EQ(c.left, server.messages());
    // Four commands mean the failure came at RETR 2, with one message stored. Five mean it came at
    // DELE 2, after the second message was copied.
    const std::size_t copied = c.lines.size() == 4 ? 1 : 2;
    EXPECT_EQ(framed(std::vector<std::string>(kThree.begin(),
                                              kThree.begin() + copied)),
              report.dir().read("0000001.MSG"));
    // The progress display stays when the download fails.
    EXPECT_EQ(std::string::npos, stdout_.find("\r                    \r"));
  }
}

TEST_F(MailDownloadTest, BrokenConnectionKeepsEverythingOnTheServer) {
  FakePop3Server server(kThree);
  // The session clears errno before each read and, when the server closes in order, puts
  // ECONNRESET there. If it did not clear it, the report below would name ENOENT.
  errno = ENOENT;  // a stale code must not show
  server.setFaultHook([](const std::string& line, int) -> std::optional<Fault> {
    if (line == "RETR 2")
      return Fault{"+OK 30 octets\r\nSubject: two\r\n\r\nhal", true};
    return std::nullopt;
  });
  EXPECT_FALSE(download(server));
  EXPECT_EQ(concat(kLogin, {"RETR 1", "DELE 1", "RETR 2"}), server.allLines());
  // DELE 1 was sent and accepted, but a deletion takes effect only at QUIT. Message 1 is therefore
  // both on the server and in the packet.
  EXPECT_EQ(kThree, server.messages());  // no QUIT, no deletion
  EXPECT_EQ(framed({kThree[0]}), mailFile());
  // The server closed in order: no system error of its own.
  EXPECT_EQ("doPOP3: cleanUp: Connection reset by peer\n", stderr_);
}

// Standard output that refuses every write for the scope (a descriptor
// open for reading only), so each echoed log line fails with EBADF.
class UnwritableStdout {
 public:
  // Keeps a duplicate of the real standard output, so that the destructor can put it back.
  UnwritableStdout() : saved_(::dup(1)) {
    const int readOnly = ::open("/dev/null", O_RDONLY);
    (void)::dup2(readOnly, 1);
    ::close(readOnly);
  }
  ~UnwritableStdout() {
    (void)::dup2(saved_, 1);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  UnwritableStdout(const UnwritableStdout&) = delete;
  UnwritableStdout& operator=(const UnwritableStdout&) = delete;

 private:
  int saved_;
};

TEST_F(MailDownloadTest, CleanUpNamesTheConnectionEvenIfTheConsoleFails) {
  // The refused RETR logs its (empty) reply text, echoed on a console that
  // fails; the clean-up must still report why the connection failed.
  FakePop3Server server(kThree);
  server.setFaultHook([](const std::string& line, int) -> std::optional<Fault> {
    if (line == "RETR 2") return Fault{"", true};
    return std::nullopt;
  });
  OutputCapture capturedStderr(2);
  bool result = true;
  {
    // The scope ends before the checks, so that a failed expectation can be printed on the
    // restored output.
    UnwritableStdout console;
    // Called directly because download() captures standard output itself and would put a writable
    // descriptor in place of this one.
    result = downloadMail(url(server), {}, settings(), report_.writer());
  }
  // ECONNRESET must survive the failed echo, whose own code is EBADF; logKeepingError saves and
  // restores errno for this.
  EXPECT_EQ("doPOP3: cleanUp: Connection reset by peer\n",
            capturedStderr.text());
  EXPECT_FALSE(result);
  server.waitIdle();
  EXPECT_EQ(kThree, server.messages());
}

TEST_F(MailDownloadTest, EmptyMessageAddsNothingButIsDeleted) {
  FakePop3Server server({"", kThree[0]});
  ASSERT_TRUE(download(server));
  EXPECT_EQ(concat(kLogin, {"RETR 1", "DELE 1", "RETR 2", "DELE 2", "QUIT"}),
            server.allLines());
  EXPECT_EQ(0u, server.messages().size());
  // The empty first message leaves no frame of length zero behind.
  EXPECT_EQ(framed({kThree[0]}), mailFile());
}

TEST_F(MailDownloadTest, CopyFailureClosesWithoutQuit) {
  FakePop3Server server(kThree);
  PacketWriter detached;  // every write fails
  // A detached writer has no directory: the stored-mail record it keeps
  // would land in the working directory, so that is the test's own.
  char* previous = ::getcwd(nullptr, 0);
  // getcwd allocated this buffer, so it is freed below.
  ASSERT_NE(nullptr, previous);
  ASSERT_EQ(0, ::chdir(report_.dir().path().c_str()));
  // A non-fatal check, so the working directory is restored even when it fails; an early return
  // here would leave later tests in this directory.
  EXPECT_FALSE(download(server, {}, &detached));
  EXPECT_EQ(0, ::chdir(previous));
  std::free(previous);
  // Neither DELE nor QUIT follows, so the server keeps the message that could not be stored.
  EXPECT_EQ(concat(kLogin, {"RETR 1"}), server.allLines());
  EXPECT_EQ(kThree, server.messages());
  // Tests for the prefix only; the system error text after it is left open.
  EXPECT_EQ(0u, stderr_.rfind("write mail: ", 0));
  EXPECT_NE(std::string::npos,
            report_.log().find("kelpie: cannot copy mail into SOUP file\n"));
}

TEST_F(MailDownloadTest, PacketIsOnDiskBeforeCommittingQuit) {
  FakePop3Server server(kThree);
  std::vector<std::string> onDiskAtQuit;
  server.setFaultHook(
      [&](const std::string& line, int) -> std::optional<Fault> {
        // Reads the packet file at the moment QUIT arrives. With -D that happens once per message,
        // which gives three snapshots, each longer by one message. A flush that came only at the
        // end would leave the earlier ones short.
        if (line == "QUIT")
          onDiskAtQuit.push_back(report_.dir().read("0000001.MSG"));
        return std::nullopt;
      });
  MailDownloadOptions options;
  options.forceDelete = true;
  ASSERT_TRUE(download(server, options));
  EXPECT_EQ(
      (std::vector<std::string>{
          framed({kThree[0]}), framed({kThree[0], kThree[1]}), framed(kThree)}),
      onDiskAtQuit);
}

TEST_F(MailDownloadTest, MissingHostOrLoginFails) {
  FakePop3Server server(kThree);
  ServerUrl noHost;
  OutputCapture capturedStdout(1);
  EXPECT_FALSE(downloadMail(noHost, {}, settings(), report_.writer()));
  // Both calls without a host must fail before a connection is tried. They share the run flags
  // with the login below, whose "connected" line appears only if the first attempt is still
  // unused.
  EXPECT_EQ(-1, queryMailStatus(noHost, settings()));
  ServerUrl wrong = url(server);
  wrong.password = "wrong";
  EXPECT_FALSE(downloadMail(wrong, {}, settings(), report_.writer()));
  EXPECT_EQ(
      "kelpie: no pop3 server defined\n"
      "kelpie: no pop3 server defined\n"
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: [AUTH] Authentication failed.\n",
      capturedStdout.text());
  EXPECT_EQ(kThree, server.messages());
}

TEST_F(MailDownloadTest, QueryReportsCountAndSizeWithoutQuit) {
  const std::vector<std::string> five(5, "Subject: x\n\nbody\n");
  FakePop3Server server(five);
  EXPECT_EQ(5, queryMailStatus(url(server), settings()));
  server.waitIdle();
  // The session ends without QUIT; nothing was marked for deletion, so there is nothing to commit.
  EXPECT_EQ(kLogin, server.allLines());
  // 5 x ("Subject: x\r\n" 12 + "\r\n" 2 + "body\r\n" 6) = 100 octets.
  EXPECT_EQ(
      "kelpie: connected to pop3 server 127.0.0.1\n"
      "kelpie: you have 5 mail messages\n"
      "kelpie: total message size: 100 bytes\n",
      report_.log());
}

TEST_F(MailDownloadTest, QueryFailureIsMinusOne) {
  FakePop3Server server(kThree, "-ERR maintenance");
  // -1 keeps a failed query apart from 0, which means an empty mailbox.
  EXPECT_EQ(-1, queryMailStatus(url(server), settings()));
}

// --- Copying one message ---

// A memory stream whose reads fail after the first failAfter bytes.
class FailingReadStream : public MemoryStream {
 public:
  explicit FailingReadStream(long failAfter) : failAfter_(failAfter) {}

 protected:
  ssize_t rawRead(void* buffer, std::size_t count) override {
    // Checked before the read, so a read that starts below the limit is served whole and may pass
    // it. The count adds up over all reads and is not reset by a seek.
    if (served_ >= failAfter_) {
      // Gives the caller a known system error, which the message "write mail: Input/output error"
      // is checked against.
      errno = EIO;
      return -1;
    }
    const ssize_t got = MemoryStream::rawRead(buffer, count);
    if (got > 0) served_ += got;
    return got;
  }

 private:
  long failAfter_;
  long served_ = 0;
};

TEST(CopyMailToPacket, FramesMessageAndSkipsEmptyOne) {
  TestReport report;
  MemoryStream stream;
  ASSERT_TRUE(stream.openTemp());
  // Two full chunks and 100 bytes, so the copy has to loop and end with a partial chunk.
  const std::string big(2 * PacketWriter::kStoreChunkBytes + 100, 'b');
  ASSERT_EQ(static_cast<ssize_t>(big.size()),
            stream.write(big.data(), big.size()));
  EXPECT_TRUE(copyMailToPacket(&stream, report.writer()));
  // Only the bytes up to the position count: the stream is reused.
  ASSERT_EQ(0, stream.seek(0, 0));
  // The long message still lies behind these 10 bytes. Copying up to the end of the stream instead
  // of its position would add that old data.
  ASSERT_EQ(10, stream.write("0123456789", 10));
  EXPECT_TRUE(copyMailToPacket(&stream, report.writer()));
  ASSERT_EQ(0, stream.seek(0, 0));
  // At position 0 the message is empty, so the call succeeds and the packet stays as it was,
  // although the stream still holds data.
  EXPECT_TRUE(copyMailToPacket(&stream));  // into report(), the same packet
  EXPECT_EQ("0000001\tEmail\tbn\n", report.dir().read("AREAS"));
  EXPECT_EQ(framed({big, "0123456789"}), report.dir().read("0000001.MSG"));
}

TEST(CopyMailToPacket, AFailedCopyLeavesNothingOfTheMessage) {
  TestReport report;
  MemoryStream first;
  ASSERT_TRUE(first.openTemp());
  ASSERT_EQ(5, first.write("first", 5));
  ASSERT_TRUE(copyMailToPacket(&first, report.writer()));
  // The second chunk's read fails.
  FailingReadStream stream(static_cast<long>(PacketWriter::kStoreChunkBytes));
  ASSERT_TRUE(stream.openTemp());
  // The first chunk is read successfully before the error, so part of the message may already be
  // written and has to be taken back.
  const std::string big(PacketWriter::kStoreChunkBytes + 1000, 'r');
  ASSERT_EQ(static_cast<ssize_t>(big.size()),
            stream.write(big.data(), big.size()));
  OutputCapture capturedStderr(2);
  EXPECT_FALSE(copyMailToPacket(&stream, report.writer()));
  EXPECT_EQ("write mail: Input/output error\n", capturedStderr.text());
  // The message stored before the failure must survive unchanged, with no partial frame after it.
  EXPECT_EQ(framed({"first"}), report.dir().read("0000001.MSG"));
}

}  // namespace
