// Cost of the mail hot paths: a retrieved message read line by line into
// the temporary stream (RETR over a loopback connection to the scripted
// mailbox of the mail tests), and the copy of a received message into the
// packet's mail area. bench/mail_bench.py measures whole runs against a
// real Dovecot.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/file_stream.h"
#include "benchmark/benchmark.h"
#include "mail/mail_download.h"
#include "mail/pop3_login.h"
#include "mail/pop3_session.h"
#include "packet/report_writer.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/temp_dir.h"

namespace {

// Standard output goes to /dev/null for the scope: the transfer progress
// would otherwise mix with the figures.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    const int null = ::open("/dev/null", O_WRONLY);
    (void)::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    (void)::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A message of about size bytes: a short header and lines of 67 bytes.
std::string makeMessage(std::size_t size) {
  std::string text =
      "From: Sender <s@kelpie.test>\nTo: kelpie@localhost\n"
      "Subject: bench\n\n";
  while (text.size() < size)
    text += "lorem ipsum dolor sit amet kelpie packet mail pop3 apop retr\n";
  return text;
}

void BM_ReceiveMessage(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  FakePop3Server server({makeMessage(size)}, "+OK no stamp");
  TempDir dir;
  ReportWriter report(dir.file("AREAS").c_str(), kPrefixFormat);
  installReport(&report);
  Pop3RunFlags flags;
  Pop3Settings settings;
  settings.flags = &flags;
  Pop3Session session(std::move(settings));
  MemoryStream stream;
  (void)stream.openTemp(kMailStreamIncrement);
  {
    QuietStdout quiet;
    if (openMailbox(&session, "127.0.0.1",
                    std::string(FakePop3Server::kApopUser),
                    std::string(FakePop3Server::kApopPassword), server.port(),
                    false) != 1) {
      state.SkipWithError("no login");
    }
    for (auto _ : state) {
      if (session.retr(1) != Pop3Status::Ok ||
          session.receiveMessage(&stream) != 0) {
        state.SkipWithError("retrieval failed");
        break;
      }
    }
    session.close();
  }
  state.SetBytesProcessed(state.iterations() * stream.tell());
  installReport(nullptr);
  report.finish();
}
BENCHMARK(BM_ReceiveMessage)->Arg(5000)->Arg(100000)->Arg(1000000);

void BM_CopyMailToPacket(benchmark::State& state) {
  MemoryStream stream;
  (void)stream.openTemp(kMailStreamIncrement);
  const std::string text =
      makeMessage(static_cast<std::size_t>(state.range(0)));
  (void)stream.write(text.data(), text.size());
  // A fresh packet every kRound messages keeps the files small.
  constexpr int kRound = 64;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<PacketWriter> packet;
  int inRound = kRound;
  for (auto _ : state) {
    if (inRound == kRound) {
      state.PauseTiming();
      packet.reset();
      dir = std::make_unique<TempDir>();
      packet = std::make_unique<PacketWriter>(dir->file("AREAS").c_str(),
                                              kPrefixFormat);
      inRound = 0;
      state.ResumeTiming();
    }
    ++inRound;
    if (!copyMailToPacket(&stream, *packet)) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CopyMailToPacket)->Arg(5000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
