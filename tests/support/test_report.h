#pragma once
// A status log for tests: a ReportWriter over a packet in a
// temporary directory, installed as the run's report() for the test's scope.
// Tests only.

#include <string>

#include "packet/report_writer.h"
#include "tests/support/temp_dir.h"

class TestReport {
 public:
  TestReport() : writer_(dir_.file("AREAS").c_str(), "%07d") {
    writer_.openReport("test ");
    installReport(&writer_);
  }
  ~TestReport() {
    installReport(nullptr);
    writer_.finishReport();
  }
  TestReport(const TestReport&) = delete;
  TestReport& operator=(const TestReport&) = delete;

  ReportWriter& writer() { return writer_; }
  const TempDir& dir() const { return dir_; }

  // The log entries written so far (the report without its header lines).
  std::string log() const {
    const std::string report = dir_.read("STSMAIL.MSG");
    const std::size_t end = report.find("\n\n");
    return end == std::string::npos ? std::string() : report.substr(end + 2);
  }

 private:
  TempDir dir_;
  ReportWriter writer_;
};
