// Throughput of ScoreFile::scoreLine: 100 000 header lines of 10 000
// articles scored against a score file of 50 rules (text, pattern, date and
// lines rules in four sections), printed as lines/s. One run keeps to one
// group, as news reception does; the other changes group with every article,
// which recomputes the section selection each time. A third scores a line
// on which a runaway pattern stops at the matcher's work limit, on one
// thread and on four at once.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "score/score_file.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kArticles = 10000;
constexpr int kLinesPerArticle = 10;

// 50 rules: 12 for every group, 20 for comp.*, 10 for rec.*, 8 for a group
// that is never asked for.
std::string makeScoreFile() {
  std::string text = "killthreshold -50\r\nall {\r\n";
  const char* all[] = {
      "-100 pattern subject: make.*money",
      "-100 subject: free offer",
      "-50 from: spammer@",
      "-40 pattern from: \\<bulk\\>",
      "-30 header: xxx",
      "-20 lines: > 1000",
      "-10 date: > 60",
      "10 from: friend@example",
      "-25 pattern header: ^x-no-archive: yes",
      "-5 organization: aol",
      "-60 pattern subject: ^ (re: )*\\$\\$\\$",
      "20 pattern subject: (kelpie|soup|offline)",
  };
  for (const char* rule : all) text += std::string(rule) + "\r\n";
  text += "}\r\ncomp\\..*\r\n{\r\n";
  for (int i = 0; i < 20; ++i) {
    switch (i % 4) {
      case 0:
        text += formatString("-%d subject: topic%d\r\n", i, i);
        break;
      case 1:
        text += formatString("-%d pattern subject: word%d[a-z]+\\>\r\n", i, i);
        break;
      case 2:
        text += formatString("-%d header: host%d\r\n", i, i);
        break;
      default:
        text +=
            formatString("-%d pattern header: ^references:.*<%d@\r\n", i, i);
        break;
    }
  }
  text += "}\r\nrec\\.(pets|arts)\\..* {\r\n";
  for (int i = 0; i < 10; ++i)
    text += formatString("-%d from: user%d@\r\n", i, i);
  text += "}\r\nalt\\.never\\.asked {\r\n";
  for (int i = 0; i < 8; ++i)
    text += formatString("-%d subject: never%d\r\n", i, i);
  text += "}\r\n";
  return text;
}

std::vector<std::string> makeArticleLines() {
  std::vector<std::string> lines;
  lines.reserve(kArticles * kLinesPerArticle);
  for (int a = 0; a < kArticles; ++a) {
    const std::string n = std::to_string(a);
    lines.push_back("Path: news.example.net!feed!not-for-mail");
    lines.push_back("From: User " + n + " <user" + std::to_string(a % 13) +
                    "@example.org>");
    lines.push_back("Newsgroups: comp.os.linux.misc,rec.pets.cats");
    lines.push_back("Subject: Re: a question about topic" +
                    std::to_string(a % 23) + " and wordy" +
                    std::to_string(a % 19) + " things");
    lines.push_back("Date: Wed, 23 Oct 1996 09:15:00 GMT");
    lines.push_back("Organization: Example Networks");
    lines.push_back("Lines: " + std::to_string(a % 1500));
    lines.push_back("Message-ID: <" + n + "@host" + std::to_string(a % 17) +
                    ".example.org>");
    lines.push_back("References: <" + std::to_string(a % 29) + "@a.example> <" +
                    n + "@b.example>");
    lines.push_back("Xref: news.example.net comp.os.linux.misc:" + n);
  }
  return lines;
}

void runScoring(benchmark::State& state, bool changeGroupPerArticle) {
  TempDir dir;
  dir.write("score", makeScoreFile());
  ScoreFile score([](const std::string&) {});
  if (score.load(dir.file("score")) != 1) {
    state.SkipWithError("score file did not load");
    return;
  }
  const std::vector<std::string> lines = makeArticleLines();
  const char* groups[] = {"comp.os.linux.misc", "rec.pets.cats"};
  for (auto _ : state) {
    long long total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t article = i / kLinesPerArticle;
      const char* group = groups[changeGroupPerArticle ? article % 2 : 0];
      total += score.scoreLine(group, lines[i].c_str());
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()),
                         benchmark::Counter::kIsRate);
}

void BM_ScoreLinesOneGroup(benchmark::State& state) {
  runScoring(state, false);
}
BENCHMARK(BM_ScoreLinesOneGroup)->Unit(benchmark::kMillisecond);

void BM_ScoreLinesGroupPerArticle(benchmark::State& state) {
  runScoring(state, true);
}
BENCHMARK(BM_ScoreLinesGroupPerArticle)->Unit(benchmark::kMillisecond);

// A pattern that backtracks without end, '(a+)+(b|d)', against a Subject of
// 5000 characters: every line stops at the matcher's work limit and counts
// as no match. Before the limits and the per-thread match data such a line
// cost about 89 ms on this bench's machine, and four threads together
// scored 18 lines/s, since one pattern lock made them wait for each other;
// now about 1 ms, and four threads score four times the lines of one.
ScoreFile& runawayScoreFile() {
  static ScoreFile score([](const std::string&) {});
  static const bool isLoaded = [] {
    TempDir dir;
    dir.write("score",
              "all {\r\n-100 pattern subject: (a+)+(b|d)\r\n"
              "-1 subject: aaa\r\n}\r\n");
    return score.load(dir.file("score")) == 1;
  }();
  (void)isLoaded;  // a score file that did not load scores 0: seen below
  return score;
}

void BM_ScoreRunawayPattern(benchmark::State& state) {
  ScoreFile& score = runawayScoreFile();
  const std::string line = "Subject: " + std::string(5000, 'a') + "xbd";
  for (auto _ : state) {
    if (score.scoreLine("comp.os.linux.misc", line.c_str()) != -1) {
      state.SkipWithError("the runaway pattern matched, or nothing loaded");
      break;
    }
  }
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScoreRunawayPattern)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
