// Article fetching speed of one NntpSession against a local INN: articles
// per second and bytes per second over one connection, by ARTICLE and by
// HEAD then BODY, for small (3 KB) and large (200 KB) articles. Printed,
// never asserted.
//
// INN is started for the run in a private directory by
// tests/blackbox/realservers.py (demo-up) and stopped at the end; the
// articles are offered to it by the session's own IHAVE. Set
// KELPIE_BENCH_NNTP=READER_PORT:PEER_PORT to use a running server instead
// (its group kelpie.bench must exist and be empty). The loopback quick-ACK
// setting of the machine changes the figures; it is printed with them.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_stream.h"
#include "benchmark/benchmark.h"
#include "nntp/nntp_session.h"
#include "run/version.h"

namespace {

constexpr const char* kGroup = "kelpie.bench";
constexpr int kSmallCount = 1000;
constexpr int kSmallBytes = 3000;
constexpr int kLargeCount = 50;
constexpr int kLargeBytes = 200000;

int gReaderPort = 0;
int gPeerPort = 0;
std::string gServerDir;  // the demo-up record, when we started INN

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  std::size_t got;
  while ((got = ::fread(chunk, 1, sizeof chunk, pipe)) > 0)
    out.append(chunk, got);
  ::pclose(pipe);
  return out;
}

int portFrom(const std::string& text, const std::string& name) {
  const std::size_t at = text.find(name + "=");
  return at == std::string::npos ? 0
                                 : ::atoi(text.c_str() + at + name.size() + 1);
}

bool startServer() {
  if (const char* given = ::getenv("KELPIE_BENCH_NNTP")) {
    return ::sscanf(given, "%d:%d", &gReaderPort, &gPeerPort) == 2;
  }
  char pattern[] = "/tmp/nntp-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  gServerDir = pattern;
  const std::string out =
      runCommand(std::string("/usr/bin/python3 " KELPIE_SOURCE_DIR
                             "/tests/blackbox/realservers.py demo-up ") +
                 gServerDir + " --mails 0 --articles 0 --group " + kGroup +
                 " --owner " + std::to_string(::getpid()));
  gReaderPort = portFrom(out, "NNTP_PORT");
  gPeerPort = portFrom(out, "NNTP_PEER_PORT");
  return gReaderPort > 0 && gPeerPort > 0;
}

void stopServer() {
  if (gServerDir.empty()) return;
  (void)runCommand("/usr/bin/python3 " KELPIE_SOURCE_DIR
                   "/tests/blackbox/realservers.py demo-down " +
                   gServerDir);
  (void)::rmdir(gServerDir.c_str());
}

std::string makeArticle(int i, int size) {
  std::string text =
      "Path: kelpie.test!not-for-mail\n"
      "From: Bench <bench@kelpie.test>\n"
      "Newsgroups: " +
      std::string(kGroup) +
      "\n"
      "Subject: bench article " +
      std::to_string(i) +
      "\n"
      "Message-ID: <bench." +
      std::to_string(i) + "." + std::to_string(::getpid()) +
      "@kelpie.test>\n"
      "Date: Tue, 22 Dec 2026 00:00:00 +0000\n\n";
  const std::string line =
      "lorem ipsum dolor sit amet kelpie news article body line nntp\n";
  while (static_cast<int>(text.size()) < size) text += line;
  return text;
}

bool injectArticles() {
  NntpSession feed;
  if (!feed.connect("127.0.0.1", "", "", gPeerPort, true)) {
    ::fprintf(stderr, "nntp_bench: %s\n", feed.errorText().c_str());
    return false;
  }
  MemoryStream article;
  (void)article.openTemp();
  for (int i = 1; i <= kSmallCount + kLargeCount; ++i) {
    const std::string text =
        makeArticle(i, i <= kSmallCount ? kSmallBytes : kLargeBytes);
    (void)article.cut(0);
    (void)article.write(text.data(), text.size());
    (void)article.seek(0, 0);
    const std::string id = "<bench." + std::to_string(i) + "." +
                           std::to_string(::getpid()) + "@kelpie.test>";
    if (feed.ihave(&article, static_cast<long>(text.size()), id,
                   kNewsreaderHeader) != PostResult::Done) {
      ::fprintf(stderr, "nntp_bench: IHAVE: %s\n", feed.errorText().c_str());
      return false;
    }
  }
  feed.close(true);
  return true;
}

// Fetches article after article of one size class over one connection.
// state.range(0): 0 ARTICLE, 1 HEAD then BODY; state.range(1): 0 small, 1
// large.
void BM_FetchArticles(benchmark::State& state) {
  const bool isHeadFirst = state.range(0) == 1;
  const bool isLarge = state.range(1) == 1;
  const long first = isLarge ? kSmallCount + 1 : 1;
  const long count = isLarge ? kLargeCount : kSmallCount;
  NntpSession session;
  if (!session.connect("127.0.0.1", "", "", gReaderPort, false)) {
    state.SkipWithError(session.errorText().c_str());
    return;
  }
  long i = 0;
  long bytes = 0;
  for (auto _ : state) {
    FetchJob job;
    job.group = kGroup;
    job.number = first + i;
    job.headFirst = isHeadFirst;
    if (session.fetchArticle(&job) != FetchResult::Fetched) {
      state.SkipWithError(session.errorText().c_str());
      break;
    }
    bytes += session.buffer().tell();
    i = (i + 1) % count;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  session.close(true);
}
BENCHMARK(BM_FetchArticles)
    ->ArgNames({"headFirst", "large"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

std::string quickAckState() {
  const std::string out =
      runCommand("ip route show table local 127.0.0.1 2>/dev/null");
  return out.find("quickack 1") != std::string::npos ? "on" : "off";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!startServer() || !injectArticles()) {
    ::fprintf(stderr, "nntp_bench: cannot prepare the news server\n");
    stopServer();
    return 1;
  }
  benchmark::AddCustomContext("loopback quickack", quickAckState());
  benchmark::AddCustomContext("articles",
                              std::to_string(kSmallCount) + " x " +
                                  std::to_string(kSmallBytes) + " B, " +
                                  std::to_string(kLargeCount) + " x " +
                                  std::to_string(kLargeBytes) + " B");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopServer();
  return 0;
}
