// Cost of the send run's progress record for one reply file of mails: per
// message the digest of its bytes, the look-up and the entry written, then
// the one sync and the record's removal at the end, as a send run of a
// file that went out completely does them. bench/send_bench.py shows the
// figure beside the time kelpie takes to send the same mails.

#include <cstdint>
#include <string>

#include "base/file_stream.h"
#include "benchmark/benchmark.h"
#include "reply/sent_record.h"
#include "tests/support/temp_dir.h"

namespace {

void BM_SentRecordOneFile(benchmark::State& state) {
  TempDir dir;
  const long mails = state.range(0);
  const long size = state.range(1);
  dir.write("MAIL.MSG",
            std::string(static_cast<std::size_t>(mails * size), 'x'));
  const std::string name = dir.file("MAIL.MSG");
  FileStream file;
  if (!file.open(name.c_str(), FileStream::kRead, true, false)) {
    state.SkipWithError("cannot open the reply file");
    return;
  }
  for (auto _ : state) {
    SentRecord record;
    if (!record.load(dir.file("replies.sent"))) break;
    for (long i = 0; i < mails; ++i) {
      SentMessage message{name, i * size, size, 0};
      if (!fileDigest(&file, message.offset, size, &message.digest) ||
          record.has(message) || !record.add(message)) {
        state.SkipWithError("record failed");
        return;
      }
    }
    state.PauseTiming();
    (void)::rename(name.c_str(), (name + ".sent").c_str());  // sent: deleted
    state.ResumeTiming();
    if (!record.finish()) state.SkipWithError("finish failed");
    state.PauseTiming();
    (void)::rename((name + ".sent").c_str(), name.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * mails);
}
BENCHMARK(BM_SentRecordOneFile)
    ->Args({1000, 3000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
