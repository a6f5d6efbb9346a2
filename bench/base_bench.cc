// Throughput of the two line readers: LineSocket::readLine over loopback
// and FileStream::readLine over a large text file, printed as MB/s.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>

#include "base/file_stream.h"
#include "base/line_socket.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::size_t kMaxLine = 5118;

// Appends whole lines only, so the text can exceed bytes by less than one line: for 16 << 20 with
// a two-byte ending, 233017 lines of 72 bytes make 16777224, 8 more than asked.
std::string makeLines(std::size_t bytes, const char* ending) {
  std::string text;
  std::string line(70, 'x');
  while (text.size() < bytes) text += line + ending;
  return text;
}

// The payload is built once, but each iteration sets up its own server and connection, so that
// cost is part of the measured time.
void BM_LineSocketReadLine(benchmark::State& state) {
  const std::string payload = makeLines(16 << 20, "\r\n");
  for (auto _ : state) {
    ScriptServer server([&payload](ScriptConnection& c) { c.send(payload); });
    LineSocket socket;
    if (socket.connect("127.0.0.1", "0", "tcp", server.port()) <= 0) {
      state.SkipWithError("connect failed");
      return;
    }
    std::string line;
    std::size_t lines = 0;
    while (socket.readLine(&line, kMaxLine)) ++lines;
    // Keeps the compiler from discarding the count as unused.
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_LineSocketReadLine)->Unit(benchmark::kMillisecond);

// The file is written before timing starts; opening it is timed, because each iteration needs a
// fresh stream to read from the beginning.
void BM_FileStreamReadLine(benchmark::State& state) {
  TempDir dir;
  const std::string text = makeLines(32 << 20, "\r\n");
  dir.write("big.txt", text);
  for (auto _ : state) {
    FileStream stream;
    if (!stream.open(dir.file("big.txt").c_str(), FileStream::kRead, false,
                     false)) {
      state.SkipWithError("open failed");
      return;
    }
    std::string line;
    std::size_t lines = 0;
    while (stream.readLine(&line, kMaxLine, true)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  // Uses the real text size, line endings included, rather than the size requested from makeLines.
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FileStreamReadLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
