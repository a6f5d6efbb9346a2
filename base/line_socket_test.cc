#include "base/line_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>  // tcp_info with the segment counts
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "base/console.h"
#include "base/program.h"
#include "base/thread.h"
#include "tests/support/script_server.h"

namespace {

// A server that sends bytes and then closes (or waits for the client).
ScriptServer::Handler sends(std::string bytes, bool thenWait = false) {
  return [bytes, thenWait](ScriptConnection& c) {
    c.send(bytes);
    if (thenWait) {
      std::string ignored;
      while (c.readLine(&ignored)) {
      }
    }
  };
}

std::vector<std::string> readLines(LineSocket* socket, std::size_t maxChars) {
  std::vector<std::string> lines;
  std::string line;
  while (socket->readLine(&line, maxChars)) lines.push_back(line);
  EXPECT_TRUE(line.empty());
  return lines;
}

}  // namespace

TEST(LineSocketRead, CutsDropsAndEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t maxChars;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"long line cut, rest lost",
       "abcdefghij\r\nnext\r\n",
       4,
       {"abcd", "next"}},
      {"CR and NUL dropped", std::string("abc\r\0\n", 6), 100, {"abc"}},
      {"bare LF ends a line", "one\ntwo\r\n", 100, {"one", "two"}},
      {"peer closes mid-line", "abc", 100, {"abc"}},
      {"empty lines kept", "\r\n\r\nx\r\n", 100, {"", "", "x"}},
      {"line of 5118 kept whole",
       std::string(5118, 'y') + "\r\n",
       5118,
       {std::string(5118, 'y')}},
      {"line longer than the buffer",
       std::string(300000, 'z') + "\r\nend\r\n",
       5118,
       {std::string(5118, 'z'), "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(sends(c.bytes));
    LineSocket socket;
    ASSERT_GT(socket.connect("127.0.0.1", "nntp", "tcp", server.port()), 0);
    EXPECT_EQ(c.lines, readLines(&socket, c.maxChars));
    EXPECT_EQ(ECONNRESET, errno) << "the end is reported as a reset";
  }
}

TEST(LineSocketRead, PairsCrLfAcrossReceivesAndKeepsALoneCr) {
  ScriptServer server([](ScriptConnection& c) {
    c.send("ab\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send("\ncd\rx\r\n\r\r\n");
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
  std::vector<std::string> expected = {"ab", "cdx", ""};
  EXPECT_EQ(expected, readLines(&socket, 100));
  // "ab\ncd\rx\n\r\n": each CR LF counts as one LF, lone CRs count.
  EXPECT_EQ(10u, socket.received());
}

TEST(LineSocketRead, SizeOneReadsNothing) {
  ScriptServer server(sends("abc\r\n"));
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
  std::string line = "stale";
  EXPECT_FALSE(socket.readLine(&line, 0));
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(0u, socket.received());
  ASSERT_TRUE(socket.readLine(&line, 100));
  EXPECT_EQ("abc", line);
}

TEST(LineSocketCounters, CountBytesAsTheCallerSeesThem) {
  ScriptServer server([](ScriptConnection& c) {
    std::string line;
    c.readLine(&line);
    c.send("+OK hi\r\n");
    c.readLine(&line);
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
  unsigned long sentBefore = LineSocket::totalSent();
  unsigned long receivedBefore = LineSocket::totalReceived();
  EXPECT_EQ(12, socket.printf("USER %s\n", "kelpie"));
  std::string line;
  ASSERT_TRUE(socket.readLine(&line, 100));
  EXPECT_EQ(0, socket.send("", 0));
  EXPECT_EQ(5, socket.send("QUIT\n"));
  socket.close();
  server.waitIdle();
  EXPECT_EQ(17u, socket.sent());
  EXPECT_EQ(7u, socket.received()) << "\"+OK hi\\n\": CR not counted";
  EXPECT_EQ(17u, LineSocket::totalSent() - sentBefore);
  EXPECT_EQ(7u, LineSocket::totalReceived() - receivedBefore);
  std::vector<std::string> expected = {"USER kelpie", "QUIT"};
  EXPECT_EQ(expected, server.allLines());
  // After close everything fails.
  EXPECT_EQ(-1, socket.printf("NOOP\n"));
  EXPECT_EQ(-1, socket.send("x", 1));
  EXPECT_FALSE(socket.readLine(&line, 100));
}

TEST(LineSocketSend, PutsCrBeforeEveryLineFeedAndNothingElse) {
  const std::string cases[] = {
      "one\n",
      "\n",
      "\n\nx\n\n",
      "no line end",
      "a\nb\nc",
      "\r\n stays\n",
      std::string(70000, 'q') + "\n" + "z",
      "nul\0\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    std::promise<std::string> arrived;  // what the server got, at the end
    ScriptServer server([&arrived](ScriptConnection& c) {
      std::string bytes;
      while (c.receive(&bytes)) {
      }
      arrived.set_value(bytes);
    });
    LineSocket socket;
    ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", server.port()), 0);
    EXPECT_EQ(static_cast<ssize_t>(text.size()), socket.send(text));
    socket.close();
    std::future<std::string> wireBytes = arrived.get_future();
    ASSERT_EQ(std::future_status::ready,
              wireBytes.wait_for(std::chrono::seconds(10)));
    const std::string wire = wireBytes.get();
    std::string expected;
    for (char c : text) {
      if (c == '\n') expected += '\r';
      expected += c;
    }
    EXPECT_EQ(expected, wire);
  }
}

namespace {

// A listening socket on a free loopback port, its address in *address.
void listenOnLoopback(int backlog, int* listener, sockaddr_in* address) {
  *listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(*listener, 0);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  ASSERT_EQ(0, ::bind(*listener, reinterpret_cast<sockaddr*>(address),
                      sizeof *address));
  ASSERT_EQ(0, ::listen(*listener, backlog));
  ASSERT_EQ(0, ::getsockname(*listener, reinterpret_cast<sockaddr*>(address),
                             &length));
}

}  // namespace

// A dialogue of one command at a time: each answer's acknowledgement
// rides on the next command. Quick-ACK armed before an answer would send
// it as a segment of its own, one more per exchange.
TEST(LineSocketAcknowledge, AnswersToCommandsGetNoSegmentOfTheirOwn) {
  constexpr int kExchanges = 60;
  sockaddr_in address{};
  int listener = -1;
  ASSERT_NO_FATAL_FAILURE(listenOnLoopback(1, &listener, &address));
  // The server answers each line and counts the segments that came.
  std::promise<long> segmentsIn;
  std::thread server([listener, &segmentsIn] {
    const int fd = ::accept(listener, nullptr, nullptr);
    timeval limit{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char c = 0;
    for (int answered = 0; answered < kExchanges;) {
      if (::recv(fd, &c, 1, 0) != 1) break;
      if (c == '\n') {
        (void)::send(fd, "250 ok\r\n", 8, MSG_NOSIGNAL);
        ++answered;
      }
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    const bool isKnown =
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
    segmentsIn.set_value(isKnown ? static_cast<long>(info.tcpi_segs_in) : -1);
    ::close(fd);
  });
  LineSocket socket;
  ASSERT_GT(socket.connect("127.0.0.1", "0", "tcp", ntohs(address.sin_port)),
            0);
  std::string line;
  for (int i = 0; i < kExchanges; ++i) {
    ASSERT_EQ(5, socket.send("NOOP\n"));
    ASSERT_TRUE(socket.readLine(&line, 100));
    ASSERT_EQ("250 ok", line);
  }
  std::future<long> counted = segmentsIn.get_future();
  ASSERT_EQ(std::future_status::ready,
            counted.wait_for(std::chrono::seconds(10)));
  const long segments = counted.get();
  server.join();
  socket.close();
  ::close(listener);
  if (segments < 0) GTEST_SKIP() << "no TCP_INFO";
  // One per command and the handshake's; with room for a delayed
  // acknowledgement that a slow moment let fire. A segment of its own per
  // answer would give twice the commands.
  EXPECT_LT(segments, kExchanges + kExchanges / 2);
}

TEST(LineSocketConnect, ResolvesPortsAndReportsErrors) {
  LineSocket socket;
  errno = 0;
  EXPECT_EQ(-1, socket.connect("", "nntp", "tcp", -1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(LineSocket::kClosed, socket.state());
  EXPECT_EQ(-1, socket.connect(nullptr, "nntp", "tcp", -1));
  EXPECT_EQ(-1, socket.connect("no-such-host.invalid", "nntp", "tcp", -1));
  EXPECT_EQ(EINVAL, errno);
  // The resolver's reason, not that of the error code.
  EXPECT_EQ("Name or service not known", socket.connectFailure());
  EXPECT_EQ(-1, socket.connect("127.0.0.1", "no-such-service", "tcp", -1));
  EXPECT_EQ(ENOENT, errno);
  // "pop3" comes from the service table: port 110, where nothing listens.
  EXPECT_EQ(-1, socket.connect("127.0.0.1", "pop3", "tcp", -1));
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_EQ("Connection refused", socket.connectFailure());

  // A service text that begins with digits is the port; a dotted address
  // of two parts needs no lookup.
  ScriptServer server(sends("hello\r\n"));
  std::string service = std::to_string(server.port());
  ASSERT_GT(socket.connect("127.1", service.c_str(), "tcp", -1), 0);
  EXPECT_EQ("", socket.connectFailure());
  EXPECT_EQ(0x7f000001u, socket.address());
  std::string line;
  ASSERT_TRUE(socket.readLine(&line, 100));
  EXPECT_EQ("hello", line);
  EXPECT_EQ("localhost", socket.localHostName());
}

std::atomic<int> interruptions{0};
void countInterruption(int) { ++interruptions; }

// A connect that a signal interrupts goes on in the background; it must be
// waited for, not started again (which fails with EALREADY). A listener
// with a full accept queue holds the connect in its handshake while the
// connecting thread is interrupted again and again.
TEST(LineSocketConnect, FinishesAConnectThatASignalInterrupted) {
  sockaddr_in address{};
  int listener = -1;
  ASSERT_NO_FATAL_FAILURE(listenOnLoopback(0, &listener, &address));
  const int port = ntohs(address.sin_port);
  // The first connection fills the accept queue of length one.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&address),
                         sizeof address));

  struct sigaction action {};
  action.sa_handler = countInterruption;  // no SA_RESTART: connect sees EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGUSR2, &action, &previous));

  std::atomic<bool> isDone{false};
  std::atomic<int> result{-2};
  std::atomic<int> error{0};
  std::thread connector([&] {
    LineSocket socket;
    result = socket.connect("127.0.0.1", nullptr, "tcp", port);
    error = errno;
    isDone = true;
  });
  const auto interruptFor = [&](int rounds) {
    for (int i = 0; i < rounds && !isDone.load(); ++i) {
      pthread_kill(connector.native_handle(), SIGUSR2);
      sleepMilliseconds(20);
    }
  };
  interruptFor(15);
  const bool wasHeld = !isDone.load();
  // Room in the queue: the next SYN the client repeats completes it.
  const int first = ::accept(listener, nullptr, nullptr);
  interruptFor(500);  // bounded: about 10 s
  connector.join();
  sigaction(SIGUSR2, &previous, nullptr);
  ::close(first);
  ::close(filler);
  ::close(listener);
  if (!wasHeld) GTEST_SKIP() << "the connect was not held by the full queue";
  EXPECT_GT(interruptions.load(), 0);
  EXPECT_GT(result.load(), 0) << strerror(error.load());
}

TEST(LineSocketConnect, RefusesNumbersThatAreNoTcpPort) {
  // Each would reach the listening server if cut to 16 bits.
  ScriptServer server(sends("hello\r\n"));
  const int wrapped = server.port() + 65536;
  const std::string wrappedText = std::to_string(wrapped);
  struct Case {
    const char* name;
    const char* service;
    int port;
  };
  const Case cases[] = {
      {"port argument above 65535", "nntp", wrapped},
      {"service number above 65535", wrappedText.c_str(), -1},
      {"service number of 0", "0", -1},
      {"service number far too long", "99999999999999999999999", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSocket socket;
    errno = 0;
    EXPECT_EQ(-1, socket.connect("127.0.0.1", c.service, "tcp", c.port));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(LineSocket::kClosed, socket.state());
  }
  EXPECT_EQ(0, server.connectionCount());
}

// Run in a child process: the test closes standard input.
TEST(LineSocketConnectDeathTest, NeverTakesTheConsoleDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScriptServer server(sends("hello\r\n"));
        ::close(0);  // a process started with standard input closed
        LineSocket socket;
        int descriptor = socket.connect("127.0.0.1", "0", "tcp", server.port());
        if (descriptor < 3) _exit(2);
        std::string line;
        if (!socket.readLine(&line, 100) || line != "hello") _exit(3);
        struct stat before;
        if (::fstat(descriptor, &before) != 0) _exit(4);
        socket.close();
        // Closed, not leaked: the number is free, or another thread of the
        // process took it for a different file.
        struct stat after;
        if (::fstat(descriptor, &after) == 0 && after.st_ino == before.st_ino &&
            after.st_dev == before.st_dev)
          _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ParseDottedAddress, AcceptsOneToFourPartsInThreeBases) {
  struct Case {
    const char* text;
    std::optional<uint32_t> address;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001},
      {"127.1", 0x7f000001},  // the last part fills the low 24 bits
      {"127.0.1", 0x7f000001},
      {"2130706433", 0x7f000001},
      {"0x7f.1", 0x7f000001},
      {"0177.0.0.01", 0x7f000001},
      {"0X7F000001", 0x7f000001},
      {"10.0.0.1  ", 0x0a000001},  // trailing blanks allowed
      {"0", 0},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"08.1", std::nullopt},  // 8 is no octal digit
      {"1.2.3.", std::nullopt},
      {"example.org", std::nullopt},
      {"1.16777216", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.address, parseDottedAddress(c.text));
  }
}

namespace {

// Built before main, so it outlives everything that exit() tears down and
// can stand for a worker still holding a connection while the process ends.
LineSocket gStillOpenAtExit;

void closeAfterStaticDestruction() {
  gStillOpenAtExit.close();  // touches the table of open descriptors
  printToDescriptor(2, "%s: closed during exit\n", programName());
  _exit(gStillOpenAtExit.state() == LineSocket::kClosed ? 0 : 2);
}

}  // namespace

// A fatal error may call exit() on one thread while another still closes
// its connection: the process-wide table must still be there.
TEST(LineSocketExitDeathTest, ConnectionsCloseWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScriptServer server(sends("hello\r\n", true));
        // Registered before the first connection builds the table, so it
        // runs after static destruction would have destroyed the table.
        std::atexit(closeAfterStaticDestruction);
        setProgramName("/usr/local/bin/a-rather-long-program-name");
        if (gStillOpenAtExit.connect("127.0.0.1", "0", "tcp", server.port()) <=
            0)
          _exit(3);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0),
      "a-rather-long-program-name: closed during exit");
}

namespace {

// A server side that reads every line until the client goes.
void readToTheEnd(ScriptConnection& c) {
  std::string line;
  while (c.readLine(&line)) {
  }
}

}  // namespace

// abortAll is final for the process, so these run in a child process.
class LineSocketAbortDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A connection whose owner has not closed it when abortAll gives up
// waiting: its number stays taken until the owner closes it, so a file
// opened meanwhile never gets it (nor the owner's late writes).
TEST_F(LineSocketAbortDeathTest, KeepsTheNumberOfADescriptorItsOwnerHolds) {
  EXPECT_EXIT(
      {
        setProgramName("kelpie");
        ScriptServer server(readToTheEnd);
        LineSocket socket;
        const int fd = socket.connect("127.0.0.1", "0", "tcp", server.port());
        if (fd <= 0) _exit(2);
        LineSocket::abortAll();  // nobody closes the socket meanwhile
        const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (file < 0 || file == fd) _exit(3);
        if (::write(fd, "x", 1) != -1) _exit(4);
        if (socket.send("late\n") != -1) _exit(5);
        socket.close();
        if (::fcntl(fd, F_GETFD) != -1) _exit(6);  // free again
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LineSocketAbortDeathTest, ReleasesAReaderBlockedInAnotherThread) {
  EXPECT_EXIT(
      {
        setProgramName("kelpie");
        ScriptServer server(readToTheEnd);
        LineSocket socket;
        if (socket.connect("127.0.0.1", "0", "tcp", server.port()) <= 0)
          _exit(2);
        std::atomic<bool> returned{false};
        std::atomic<int> readerPause{-1};
        Thread reader;
        reader.start([&] {
          std::string line;
          bool got = socket.readLine(&line, 100);  // blocks until the abort
          returned = !got;
          readerPause = LineSocket::abortPauseMilliseconds();
        });
        sleepMilliseconds(100);
        LineSocket::abortAll();
        reader.join();
        // A worker does not pause; how long it took says nothing on a
        // loaded machine, so the rule it follows is asked instead.
        if (!returned || readerPause != 0) _exit(3);
        // On the main thread a failing operation pauses 2 seconds: a sleep
        // never ends early, so the lower bound holds under any load.
        if (LineSocket::abortPauseMilliseconds() != 2000) _exit(8);
        auto before = std::chrono::steady_clock::now();
        if (socket.printf("X\n") != -1) _exit(4);
        LineSocket late;
        int result = late.connect("127.0.0.1", "0", "tcp", server.port());
        double paused = std::chrono::duration<double>(
                            std::chrono::steady_clock::now() - before)
                            .count();
        if (result != 0 || late.isConnected()) _exit(5);
        if (paused < 1.9) _exit(6);
        // The late connect sent nothing: the server saw only the first one
        // (its accept would long have happened within the pause).
        if (server.connectionCount() != 1) _exit(7);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
