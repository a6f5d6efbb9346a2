// Cost of copying received messages into the packet: one area (the normal
// case, the message file stays open) against areas that alternate (each
// message reopens a file), and a log line without echo.

#include <string>

#include "benchmark/benchmark.h"
#include "packet/report_writer.h"
#include "tests/support/temp_dir.h"

namespace {

void writeMessages(benchmark::State& state, int areaCount) {
  TempDir dir;
  PacketWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  int n = 0;
  for (auto _ : state) {
    const char* area = (n++ % areaCount == 0) ? "comp.lang.c" : "alt.test";
    writer.beginMessage(area, "Bn");
    benchmark::DoNotOptimize(writer.write(text));
    (void)writer.endMessage();  // a benchmark of memory bytes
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
  TempDir dir;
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
