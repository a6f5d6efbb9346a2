// Figures for the newsrc: reading and writing a file of 100 000 groups, and
// lookups per second with and without the one-entry cache. Printed, never
// asserted.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "news/newsrc.h"

namespace {

constexpr int kGroups = 100000;

std::string groupName(int i) {
  return "comp.bench.group" + std::to_string(i) + ".discussion";
}

// A scratch directory holding a newsrc of kGroups groups, removed at exit.
class BenchFile {
 public:
  BenchFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "newsrc-bench-XXXXXX")
            .string();
    directory_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    path_ = directory_ + "/newsrc";
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kGroups; ++i) {
      // A typical line: a long read range, a few single marks, a tail.
      int high = 1000 + i % 5000;
      out << groupName(i) << (i % 3 == 0 ? "! " : ": ") << "1-" << high << ','
          << high + 2 << ',' << high + 5 << '-' << high + 9 << "\r\n";
    }
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

BenchFile& benchFile() {
  static BenchFile file;  // made once, on first use
  return file;
}

void BM_ReadNewsrc(benchmark::State& state) {
  const std::string& path = benchFile().path();
  for (auto _ : state) {
    Newsrc newsrc;
    benchmark::DoNotOptimize(newsrc.read(path));
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
  state.counters["groups"] = kGroups;
}
BENCHMARK(BM_ReadNewsrc)->Unit(benchmark::kMillisecond);

void BM_WriteNewsrc(benchmark::State& state) {
  Newsrc newsrc;
  (void)newsrc.read(benchFile().path());
  long number = 100000;
  for (auto _ : state) {
    newsrc.markRead(groupName(1), ++number);  // something to write
    benchmark::DoNotOptimize(newsrc.write());
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
  state.counters["groups"] = kGroups;
}
BENCHMARK(BM_WriteNewsrc)->Unit(benchmark::kMillisecond);

// Each lookup names another group: the cache never answers.
void BM_LookupScattered(benchmark::State& state) {
  Newsrc newsrc;
  (void)newsrc.read(benchFile().path());
  std::mt19937 random(1);
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i)
    names.push_back(groupName(static_cast<int>(random() % kGroups)));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(newsrc.isRead(names[next], 1500));
    next = (next + 1) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupScattered);

// All articles of one group are tested and marked one after another.
void BM_LookupSameGroup(benchmark::State& state) {
  Newsrc newsrc;
  (void)newsrc.read(benchFile().path());
  const std::string name = groupName(kGroups / 2 + 1);
  long number = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(newsrc.isRead(name, ++number));
    newsrc.markRead(name, number);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupSameGroup);

// The next unread number in a group of many ranges.
void BM_NextUnread(benchmark::State& state) {
  Newsrc newsrc;
  (void)newsrc.addGroup("g", true);
  const long ranges = state.range(0);
  for (long i = 0; i < ranges; ++i)
    newsrc.markRangeRead("g", 3 * i + 1, 3 * i + 2);
  long number = 1;
  for (auto _ : state) {
    number = newsrc.nextUnread("g", number) + 1;
    if (number > 3 * ranges) number = 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextUnread)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
