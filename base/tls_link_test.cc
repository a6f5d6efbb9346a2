#include "base/tls_link.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "base/line_socket.h"
#include "base/program.h"
#include "base/thread.h"
#include "tests/support/script_server.h"

namespace {

// A news connection still in its TLS handshake when the process exits: the
// end of a run aborts it, and its thread ends only while exit() runs.
// Static, so that both outlive the locals that exit() leaves behind.
LineSocket gHandshaking;
Thread gConnecting;

// Registered before OpenSSL is initialised, so it runs after any clean-up
// that OpenSSL registers itself.
void abortAndJoinDuringExit() {
  LineSocket::abortAll();  // the handshake fails at once
  gConnecting.join();
}

}  // namespace

// Under the leak checker: a thread that ends after OpenSSL cleaned up at
// exit leaves its per-thread OpenSSL state unfreed, and the exit code says
// so. With the clean-up left to the end of the process nothing is lost.
TEST(TlsLinkExitDeathTest, AHandshakeCutShortDuringExitLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(abortAndJoinDuringExit);
        initializeTlsLibrary();
        setProgramName("kelpie");
        ::signal(SIGPIPE, SIG_IGN);  // as in kelpie: OpenSSL writes with write
        std::promise<void> helloSeen;
        ScriptServer server([&helloSeen](ScriptConnection& c) {
          std::string hello;
          if (c.receive(&hello)) helloSeen.set_value();
          while (c.receive(&hello)) {  // never answers; ends with the client
          }
        });
        const int port = server.port();
        gConnecting.start([port] {
          (void)gHandshaking.connect("127.0.0.1", "0", "tcp", port, true, 4096,
                                     /*useTls=*/true);  // aborted
        });
        // The client's hello has arrived: the thread is in the handshake.
        if (helloSeen.get_future().wait_for(std::chrono::seconds(10)) !=
            std::future_status::ready)
          _exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
