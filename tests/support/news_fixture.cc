/*
 * Keeps the report, newsrc model, score file and worker pool of one test together, and reads back
 * the files they leave in the temporary directory. The report lasts as long as the fixture, while
 * each pool() call replaces the other three. log(), packet() and newsrcFile() parse what is on
 * disk when they are called.
 */
#include "tests/support/news_fixture.h"

#include <sstream>

NewsFixture::NewsFixture()
    : report_(
          std::make_unique<ReportWriter>(dir_.file("AREAS").c_str(), "%07d")) {
  report_->openReport("test ");
  installReport(report_.get());
}

NewsFixture::~NewsFixture() {
  // The pool was built on the report, so it goes before the report is uninstalled and finished.
  pool_.reset();
  installReport(nullptr);
  report_->finishReport();
}

RunOptions NewsFixture::options(int port, int threads) const {
  RunOptions options;
  options.programName = "kelpie";
  options.homeDirectory = dir_.path();
  options.newsrcPath = dir_.file("newsrc");
  options.scorePath = dir_.file("score");
  options.threads = threads;
  options.nntp[0].host = "127.0.0.1";
  options.nntp[0].port = port;
  options.nntpCount = 1;
  return options;
}

WorkerPool& NewsFixture::pool(const RunOptions& options) {
  // The old pool was built on the old newsrc and score file, so it must go before they are
  // replaced.
  pool_.reset();
  newsrc_ = std::make_unique<Newsrc>();
  scoreFile_ = std::make_unique<ScoreFile>();
  pool_ =
      std::make_unique<WorkerPool>(options, *newsrc_, *scoreFile_, *report_);
  return *pool_;
}

void NewsFixture::finishPacket() { report_->finishReport(); }

std::string NewsFixture::log() const {
  const std::string text = dir_.read("STSMAIL.MSG");
  const std::size_t end = text.find("\n\n");
  return end == std::string::npos ? std::string() : text.substr(end + 2);
}

std::map<std::string, std::vector<std::string>> NewsFixture::packet() const {
  std::map<std::string, std::vector<std::string>> areas;
  std::istringstream lines(dir_.read("AREAS"));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t tab = line.find('\t');
    // For "0000001\tmisc.test\tBn" the tabs are at 7 and 17: the name is the 9 bytes from 8, the
    // encoding the rest from 18.
    const std::size_t tab2 = line.find('\t', tab + 1);
    const std::string prefix = line.substr(0, tab);
    const std::string name = line.substr(tab + 1, tab2 - tab - 1);
    const std::string encoding = line.substr(tab2 + 1);
    if (prefix == "STSMAIL") continue;
    const std::string file =
        dir_.read(prefix + (encoding == "ic" ? ".IDX" : ".MSG"));
    // This creates the entry even for an empty file, so a "Bn" area without messages still shows
    // up, with an empty list.
    std::vector<std::string>& messages = areas[name];
    if (encoding != "Bn") {
      messages.push_back(file);
      continue;
    }
    std::size_t pos = 0;
    while (pos + 4 <= file.size()) {
      const auto byte = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(file[i]));
      };
      // Big-endian: 00 00 01 02 gives 258, and the next frame starts 262 bytes on.
      const std::size_t length = byte(pos) << 24 | byte(pos + 1) << 16 |
                                 byte(pos + 2) << 8 | byte(pos + 3);
      messages.push_back(file.substr(pos + 4, length));
      pos += 4 + length;
    }
  }
  return areas;
}

std::string NewsFixture::newsrcFile() const {
  std::string text = dir_.read("newsrc");
  std::string out;
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}
