#pragma once
// Test helper for the tests of news/: a packet and a status log in a
// temporary directory (installed as the run's report() for the scope), a
// newsrc file there, and a WorkerPool on them for a FakeNntpServer. Tests
// only.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "news/worker_pool.h"
#include "tests/support/fake_nntp_server.h"
#include "tests/support/temp_dir.h"

class NewsFixture {
 public:
  NewsFixture();
  ~NewsFixture();
  NewsFixture(const NewsFixture&) = delete;
  NewsFixture& operator=(const NewsFixture&) = delete;

  // Options for a pool on port with threads workers.
  RunOptions options(int port, int threads) const;
  // A fresh newsrc model and pool (the previous ones go) on options.
  WorkerPool& pool(const RunOptions& options);

  const TempDir& dir() const { return dir_; }
  ReportWriter& report() { return *report_; }
  // Ends the run's packet: the report is finished (kept if wanted).
  void finishPacket();
  // The status log so far, without the report's header lines.
  std::string log() const;
  // The messages of each area of the packet, by area name.
  std::map<std::string, std::vector<std::string>> packet() const;
  // The newsrc file as written (CR LF dropped).
  std::string newsrcFile() const;

 private:
  TempDir dir_;
  std::unique_ptr<ReportWriter> report_;
  std::unique_ptr<Newsrc> newsrc_;
  std::unique_ptr<ScoreFile> scoreFile_;
  std::unique_ptr<WorkerPool> pool_;
};
