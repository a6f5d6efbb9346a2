// Cost of copying received messages into the packet: one area (the normal
// case, the message file stays open) against areas that alternate (each
// message reopens a file), and a log line without echo.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "packet/report_writer.h"

namespace {

// A scratch packet directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelpie-bench-XXXXXX")
            .string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeMessages(benchmark::State& state, int areaCount) {
  ScratchDir dir;
  PacketWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  int n = 0;
  for (auto _ : state) {
    const char* area = (n++ % areaCount == 0) ? "comp.lang.c" : "alt.test";
    writer.beginMessage(area, "Bn");
    benchmark::DoNotOptimize(writer.write(text));
    writer.endMessage();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  writer.finish();
}

void BM_MessagesOneArea(benchmark::State& state) { writeMessages(state, 1); }
void BM_MessagesTwoAreasAlternating(benchmark::State& state) {
  writeMessages(state, 2);
}
BENCHMARK(BM_MessagesOneArea)->Arg(200)->Arg(4000)->Arg(64000);
BENCHMARK(BM_MessagesTwoAreasAlternating)->Arg(4000);

void BM_LogLine(benchmark::State& state) {
  ScratchDir dir;
  ReportWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
  writer.openReport("bench ");
  for (auto _ : state)
    writer.logLine(false, "%s: %d articles in %s\n", "kelpie", 42,
                   "comp.lang.c");
  writer.finishReport();
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
