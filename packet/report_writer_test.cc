/*
 * Drives a ReportWriter on a temporary packet directory and compares the exact bytes it leaves in
 * STSMAIL.MSG, AREAS and the message files, and on standard output and error, with text built
 * here. A run follows one order: openReport, then log lines, sections and messages, then
 * finishReport, which lists a wanted report in AREAS and drops an unwanted one. A fixed clock and
 * the UTC zone keep the header and the section stamps constant, so whole files can be compared.
 * Further tests start from a packet that an earlier run left behind, share one writer between
 * threads, and reach the writer through report().
 */
#include "packet/report_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "packet/packet_locks.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Mon Jan  5 07:08:09 2026 UTC.
std::time_t fixedClock() { return 1767596889; }

// The leading line feed is part of the stamp: it sets a section off from the line before it, and
// after an entry without a final line feed it is what ends that line.
constexpr const char* kStamp = "\n---------- Mon Jan  5 07:08:09 2026\n";
// Ends in two line feeds, so an empty line follows each section and the next entry starts at the
// beginning of a line.
constexpr const char* kRule = "-----------------------------------\n\n";

// The subject goes in unchanged, including a trailing space as in "host ". The Date line drops the
// seconds of the fixed time: 07:08:09 becomes 07:08.
std::string header(const std::string& subject) {
  return "From POPmail Mon Jan  5 07:08:09 2026\n"
         "To: KelpieUser\n"
         "From: Kelpie\n"
         "Subject: Kelpie status report: " +
         subject +
         "\n"
         "Date: Mon, 05 Jan 2026 07:08 UTC\n\n";
}

// Builds a stored message as the packet holds it: a four-byte length with the most significant
// byte first, then the text. Only the last length byte is filled in, so text must be shorter than
// 256 bytes; "old" gives 0, 0, 0, 3 and then the three letters.
std::string frameOf(std::string_view text) {
  std::string frame(4, '\0');
  frame[3] = static_cast<char>(text.size());
  frame.append(text);
  return frame;
}

class ReportWriterTest : public ::testing::Test {
 protected:
  // Expected times are written out for UTC, so the zone of the machine must not show through.
  // tzset makes the C library take up the changed TZ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A writer on the temporary packet, with the fixed clock.
  std::unique_ptr<ReportWriter> makeWriter() {
    auto writer = std::make_unique<ReportWriter>(dir_.file("AREAS").c_str(),
                                                 kPrefixFormat);
    // Must come before openReport, because the header carries the clock's time as well as the
    // section stamps.
    writer->setClockForTesting(fixedClock);
    return writer;
  }
  std::string reportText() const { return dir_.read("STSMAIL.MSG"); }

  // As a fixture member it outlives the writers that the test bodies hold as locals, so a writer's
  // destructor still finds its directory.
  TempDir dir_;
};

using ReportWriterDeathTest = ReportWriterTest;

// --- The report file ---

TEST_F(ReportWriterTest, WritesHeaderSectionsAndLinesByteForByte) {
  auto writer = makeWriter();
  writer->openReport("news.example pop.example ");
  writer->beginSection(false);
  writer->sectionLine("%s started\n", "Kelpie");
  writer->sectionLine("home directory: %s\n", "/home/u");
  writer->endSection();
  writer->logLine(false, "%s: %d articles\n", "kelpie", 3);
  writer->beginSection(true);
  writer->endSection();  // no lines: no trace at all
  writer->logLine(false, "last\n");
  // The file is read while the writer is still open, so entries must have reached it by the time
  // their calls returned and may not wait in a buffer for finishReport.
  EXPECT_EQ(header("news.example pop.example ") + kStamp +
                "Kelpie started\nhome directory: /home/u\n" + kRule +
                "kelpie: 3 articles\nlast\n",
            reportText());
  // Without this, finishReport would remove the report and leave AREAS unwritten, as
  // DiscardsAnUnwantedReport shows.
  writer->setReportWanted();
  writer->finishReport();
  EXPECT_EQ("STSMAIL\tEmail\tmn\n", dir_.read("AREAS"));
}

TEST_F(ReportWriterTest, EchoesLinesButNeverStampOrRule) {
  auto writer = makeWriter();
  writer->openReport("");
  OutputCapture capture(1);
  writer->logLine(true, "echoed %d\n", 1);
  writer->logLine(false, "quiet\n");
  // The flag given here decides the echo for the whole section; sectionLine has none of its own.
  // The stamp and the rule go to the file alone even when the flag is true.
  writer->beginSection(true);
  writer->sectionLine("section %s\n", "line");
  writer->endSection();
  writer->beginSection(false);
  writer->sectionLine("hidden\n");
  writer->endSection();
  writer->logLine(true, "echoed %d\n", 2);
  EXPECT_EQ("echoed 1\nsection line\nechoed 2\n", capture.text());
}

TEST_F(ReportWriterTest, LogsSeveralEntriesTogetherAsGiven) {
  auto writer = makeWriter();
  writer->openReport("");
  OutputCapture capture(1);
  writer->logLine(true, "first\n");
  // One call carries two complete lines, and the text is passed as it is, without format
  // arguments.
  writer->logEntries(true, "kelpie: posting article to a.b\n    posted to x\n");
  writer->logEntries(false, "quiet\n");
  EXPECT_EQ("first\nkelpie: posting article to a.b\n    posted to x\n",
            capture.text());
}

TEST_F(ReportWriterTest, ErrorLineGoesToStandardErrorAndTheLog) {
  auto writer = makeWriter();
  writer->openReport("");
  OutputCapture out(1);
  OutputCapture err(2);
  // The message text is handed over by the caller, so this value serves only to show that
  // errorLine leaves errno alone.
  errno = ENOSPC;
  writer->errorLine("%s: %s\n", "write mail", "No space left on device");
  // Checked first, since the reads of the captured output below may change errno themselves.
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ("write mail: No space left on device\n", err.text());
  EXPECT_EQ("", out.text());
  EXPECT_EQ(header("") + "write mail: No space left on device\n", reportText());
}

TEST_F(ReportWriterTest, LoggingKeepsTheCallersErrno) {
  auto writer = makeWriter();
  writer->openReport("");
  // Standard output closed: the echo's write fails with EBADF.
  int saved = dup(1);
  ::close(1);
  // Set only after dup and close, which could overwrite it, and to a value other than the EBADF
  // that the failing echo produces.
  errno = ECONNRESET;
  writer->logLine(true, "failed: %s\n", "x");
  // Taken before dup2 and close can change errno. The comparison waits until standard output is
  // back, so that a failure can be printed.
  int after = errno;
  dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(ECONNRESET, after);
}

TEST_F(ReportWriterTest, CutsALongEntryAtTheFormatLimit) {
  auto writer = makeWriter();
  writer->openReport("s");
  std::string text(kMaxLogChars + 100, 'z');
  writer->logLine(false, "%s", text.c_str());
  writer->beginSection(false);
  writer->sectionLine("%s", text.c_str());
  writer->endSection();
  std::string cut(kMaxLogChars, 'z');
  // The limit holds for the formatted text of a single call, and no line feed is added after the
  // cut. The first entry is therefore ended by the line feed that opens kStamp, and the rule
  // follows directly on the last z of the second.
  EXPECT_EQ(header("s") + cut + kStamp + cut + kRule, reportText());
}

TEST_F(ReportWriterTest, EntriesBeforeOpenAndAfterFinishOnlyEcho) {
  auto writer = makeWriter();
  OutputCapture capture(1);
  writer->logLine(true, "before\n");
  writer->openReport("s");
  writer->logLine(true, "during\n");
  writer->setReportWanted();
  writer->finishReport();
  writer->logLine(true, "after\n");
  writer->beginSection(true);
  writer->sectionLine("after section\n");
  writer->endSection();
  EXPECT_EQ("before\nduring\nafter\nafter section\n", capture.text());
  // Only the entry between openReport and finishReport is in the file; the late section left
  // neither its line nor a stamp or rule there.
  EXPECT_EQ(header("s") + "during\n", reportText());
}

// --- finishReport ---

TEST_F(ReportWriterTest, DiscardsAnUnwantedReport) {
  {
    auto writer = makeWriter();
    writer->openReport("s");
    writer->logLine(false, "all went well\n");
    writer->finishReport();
    EXPECT_FALSE(dir_.exists("STSMAIL.MSG"));
    EXPECT_FALSE(dir_.exists("AREAS"));  // nothing else was received
    writer->finishReport();              // once only
  }
  // Looked at after the writer is destroyed, so nothing else that it may have created in the
  // directory can remain either.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ReportWriterTest, ListsAWantedReportLast) {
  struct Case {
    const char* name;
    bool statusMail;    // -M
    bool setLater;      // an error on the way
    bool receivesMail;  // a mail message in the packet
    const char* areas;  // nullptr: no AREAS file
  };
  // The report is wanted when either statusMail or setLater is true; received mail affects only
  // whether its own line stands before the report's. In "error, mail" the report starts out
  // unwanted, setReportWanted changes that after the message is stored, and AREAS gets 0000001
  // first and STSMAIL second.
  const Case cases[] = {
      {"nothing wanted, nothing received", false, false, false, nullptr},
      {"nothing wanted, mail", false, false, true, "0000001\tEmail\tbn\n"},
      {"-M, nothing received", true, false, false, "STSMAIL\tEmail\tmn\n"},
      {"-M and mail", true, false, true,
       "0000001\tEmail\tbn\nSTSMAIL\tEmail\tmn\n"},
      {"error, mail", false, true, true,
       "0000001\tEmail\tbn\nSTSMAIL\tEmail\tmn\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that message numbering starts at 0000001 every time and no
    // earlier report is found.
    TempDir dir;
    {
      ReportWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
      writer.setClockForTesting(fixedClock);
      writer.openReport("host ", c.statusMail);
      EXPECT_EQ(c.statusMail, writer.isReportWanted());
      if (c.receivesMail) {
        writer.beginMessage("Email", "bn");
        (void)writer.write("m");
        EXPECT_TRUE(writer.endMessage());
      }
      writer.logLine(false, "line\n");
      if (c.setLater) writer.setReportWanted();
      writer.finishReport();
    }
    if (c.areas == nullptr) {
      EXPECT_FALSE(dir.exists("AREAS"));
    } else {
      EXPECT_EQ(c.areas, dir.read("AREAS"));
    }
    bool isWanted = c.statusMail || c.setLater;
    EXPECT_EQ(isWanted, dir.exists("STSMAIL.MSG"));
    if (isWanted) {
      EXPECT_EQ(header("host ") + "line\n", dir.read("STSMAIL.MSG"));
    }
  }
}

TEST_F(ReportWriterTest, ListsNoReportThatStayedEmpty) {
  // Every write of the report fails, as on a full disk: the empty file is
  // removed, and AREAS must not name it.
  {
    auto writer = makeWriter();
    // In force before openReport, so that the header fails to be written as well and the file
    // stays at zero bytes.
    FileSizeLimit full(0);
    writer->openReport("s", true);
    writer->logLine(false, "lost\n");
    // Lifted so that the message and AREAS can be written. Nothing is logged after this, so the
    // report is still empty at finishReport, and that outweighs its being wanted.
    full.lift();
    writer->beginMessage("Email", "bn");
    (void)writer->write("m");
    EXPECT_TRUE(writer->endMessage());
    writer->finishReport();
  }
  EXPECT_FALSE(dir_.exists("STSMAIL.MSG"));
  EXPECT_EQ("0000001\tEmail\tbn\n", dir_.read("AREAS"));
}

TEST_F(ReportWriterTest, DestructionWithoutFinishReportLeavesReportUnlisted) {
  {
    auto writer = makeWriter();
    writer->openReport("s");
    writer->logLine(false, "x\n");
  }  // a fatal end of the run
  // Only finishReport removes or lists a report. Without it the file stays with all it received,
  // which is the state that the "unlisted file" cases below start from.
  EXPECT_EQ(header("s") + "x\n", reportText());
  EXPECT_FALSE(dir_.exists("AREAS"));
}

// --- A kept packet ---

TEST_F(ReportWriterTest, AppendsToTheReportOfAKeptPacket) {
  const std::string oldReport = "From POPmail earlier\n\nold log\n";
  struct Case {
    const char* name;
    std::string areas;
    std::string reportName;
    std::string oldReport;
    bool isWanted;
    std::string areasAfter;
    std::string reportAfter;
  };
  const std::string listed = "0000001\tEmail\tbn\nSTSMAIL\tEmail\tmn\n";
  const std::string unlisted = "0000001\tEmail\tbn\n";
  // The report stays the last area, also when this run adds areas.
  const std::string added = unlisted + "0000002\tEmail\tbn\n";
  // Each case stores one message and logs one line. In "listed, wanted", AREAS starts as 0000001
  // and STSMAIL and ends as 0000001, 0000002, STSMAIL, with this run's header and line after the
  // old text. In "listed, not wanted" the old report stays listed, but this run's part is gone
  // again. An existing line for the report moves to the end with its own spelling, separators and
  // line ending. An old report without a final line feed gets one, so that the new "From " starts
  // a line.
  const Case cases[] = {
      {"listed, wanted", listed, "STSMAIL.MSG", oldReport, true,
       added + "STSMAIL\tEmail\tmn\n", oldReport + header("s") + "new\n"},
      {"listed in other case, wanted", unlisted + "stsmail\tEmail\tmn\n",
       "stsmail.msg", oldReport, true, added + "stsmail\tEmail\tmn\n",
       oldReport + header("s") + "new\n"},
      {"listed, not wanted", listed, "STSMAIL.MSG", oldReport, false,
       added + "STSMAIL\tEmail\tmn\n", oldReport},
      {"listed in the middle", "STSMAIL Email mn\r\n" + unlisted, "STSMAIL.MSG",
       oldReport, true, added + "STSMAIL Email mn\r\n",
       oldReport + header("s") + "new\n"},
      {"unlisted file, wanted", unlisted, "STSMAIL.MSG", oldReport, true,
       added + "STSMAIL\tEmail\tmn\n", oldReport + header("s") + "new\n"},
      // A killed run's report: listed now, with this run's after it.
      {"unlisted file, not wanted", unlisted, "STSMAIL.MSG", oldReport, false,
       added + "STSMAIL\tEmail\tmn\n", oldReport + header("s") + "new\n"},
      {"old report without final LF", listed, "STSMAIL.MSG", "From x\n\nend",
       true, added + "STSMAIL\tEmail\tmn\n",
       "From x\n\nend\n" + header("s") + "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("AREAS", c.areas);
    // Occupies the first message number, so the new message has to become 0000002 and must leave
    // this file unchanged.
    dir.write("0000001.MSG", frameOf("old"));
    dir.write(c.reportName, c.oldReport);
    {
      ReportWriter writer(dir.file("AREAS").c_str(), kPrefixFormat);
      writer.setClockForTesting(fixedClock);
      writer.openReport("s", c.isWanted);
      writer.beginMessage("Email", "bn");
      (void)writer.write("new mail");
      EXPECT_TRUE(writer.endMessage());
      writer.logLine(false, "new\n");
      writer.finishReport();
    }
    EXPECT_EQ(c.areasAfter, dir.read("AREAS"));
    EXPECT_EQ(c.reportAfter, dir.read(c.reportName));
    EXPECT_EQ(frameOf("old"), dir.read("0000001.MSG"));
    EXPECT_EQ(frameOf("new mail"), dir.read("0000002.MSG"));
  }
}

TEST_F(ReportWriterTest, ListsTheReportThatAKilledRunLeftInAFreshPacket) {
  // Killed before it stored anything: AREAS empty, the report unlisted.
  dir_.write("AREAS", "");
  dir_.write("STSMAIL.MSG", "From POPmail earlier\n\nkilled run\n");
  auto writer = makeWriter();
  writer->openReport("s", false);
  writer->finishReport();
  // Though the report is not wanted and nothing was logged, the old text is kept and listed, and
  // this run's header stays after it.
  EXPECT_EQ("From POPmail earlier\n\nkilled run\n" + header("s"), reportText());
  EXPECT_EQ("STSMAIL\tEmail\tmn\n", dir_.read("AREAS"));
  // An empty one is no report.
  TempDir dir;
  dir.write("STSMAIL.MSG", "");
  {
    // No fixed clock is needed, because the report is gone at the end and its text is never
    // compared.
    ReportWriter other(dir.file("AREAS").c_str(), kPrefixFormat);
    other.openReport("s", false);
    other.finishReport();
  }
  EXPECT_FALSE(dir.exists("STSMAIL.MSG"));
  EXPECT_FALSE(dir.exists("AREAS"));
}

// --- Several threads ---

TEST_F(ReportWriterTest, EntriesOfSeveralThreadsNeverMix) {
  constexpr int kThreads = 6;
  // A multiple of 3, so that each thread takes every branch of the switch equally often: 150 / 3 =
  // 50 times, or 300 entries of each kind over 6 threads.
  constexpr int kRounds = 150;
  auto writer = makeWriter();
  writer->openReport("s");
  std::string echoed;
  {
    OutputCapture capture(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int r = 0; r < kRounds; ++r) {
          switch (r % 3) {
            case 0:
              writer->logLine(true, "line t%d r%d\n", t, r);
              break;
            case 1: {
              // Holds the section open until the end of this case's block. Threads with an even
              // number echo their sections and the others do not, which the walk below relies on.
              LogSection section(*writer, t % 2 == 0);
              section.line("sec t%d r%d a\n", t, r);
              section.line("sec t%d r%d b\n", t, r);
              break;
            }
            default: {
              // A message, with a log line written from inside it.
              PacketMessage message(*writer, "Email", "bn");
              (void)message.write(formatString("mail t%d r%d", t, r));
              writer->logLine(false, "wrote t%d r%d\n", t, r);
              break;
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    echoed = capture.text();
  }
  // Read before finishReport, which removes this report because nobody wanted it.
  std::string log = reportText().substr(header("s").size());

  // Walk the log: every entry whole, every section stamp + 2 lines + rule.
  std::vector<std::string> echoedInLog;
  int lines = 0, sections = 0, wrote = 0;
  std::size_t at = 0;
  const std::string stamp = kStamp, rule = kRule;
  while (at < log.size()) {
    // Tested first because a stamp begins with a line feed, while the other entries begin with
    // "line" or "wrote"; taken as an ordinary entry it would look like an empty line.
    if (log.compare(at, stamp.size(), stamp) == 0) {
      at += stamp.size();
      int t = -1, r = -1;
      std::size_t end = log.find('\n', at);
      ASSERT_NE(std::string::npos, end);
      // sscanf only recovers the numbers: it returns 2 even if the text after the second number
      // does not match. The proof that the section is whole is the comparison below with the text
      // rebuilt from t and r.
      ASSERT_EQ(2, std::sscanf(log.c_str() + at, "sec t%d r%d a\n", &t, &r))
          << log.substr(at, 40);
      std::string a = formatString("sec t%d r%d a\n", t, r);
      std::string b = formatString("sec t%d r%d b\n", t, r);
      ASSERT_EQ(a + b + rule,
                log.substr(at, a.size() + b.size() + rule.size()));
      at += a.size() + b.size() + rule.size();
      // The same parity as in the worker threads, so only sections that were echoed join the
      // expected output.
      if (t % 2 == 0) {
        echoedInLog.push_back(a);
        echoedInLog.push_back(b);
      }
      ++sections;
      continue;
    }
    std::size_t end = log.find('\n', at);
    ASSERT_NE(std::string::npos, end);
    std::string entry = log.substr(at, end + 1 - at);
    int t = -1, r = -1;
    if (std::sscanf(entry.c_str(), "line t%d r%d\n", &t, &r) == 2) {
      ASSERT_EQ(formatString("line t%d r%d\n", t, r), entry);
      echoedInLog.push_back(entry);
      ++lines;
    } else {
      ASSERT_EQ(2, std::sscanf(entry.c_str(), "wrote t%d r%d\n", &t, &r))
          << entry;
      ASSERT_EQ(formatString("wrote t%d r%d\n", t, r), entry);
      ++wrote;
    }
    at = end + 1;
  }
  EXPECT_EQ(kThreads * kRounds / 3, lines);
  EXPECT_EQ(kThreads * kRounds / 3, sections);
  EXPECT_EQ(kThreads * kRounds / 3, wrote);

  // Standard output has the echoed entries, whole and in log order.
  std::string expectedEcho;
  for (const std::string& entry : echoedInLog) expectedEcho += entry;
  // Equality of order holds only if an entry's echo and its write to the file are one step as far
  // as other threads can tell; otherwise two entries could swap places between the two outputs.
  EXPECT_EQ(expectedEcho, echoed);

  writer->finishReport();
  std::string mail = dir_.read("0000001.MSG");
  std::size_t frames = 0;
  // Steps from frame to frame, as all threads' messages share one file. Reading the lowest length
  // byte is enough because the texts are short: "mail t5 r149" has 12 bytes, so the next frame
  // starts 16 bytes on. A mixed or torn frame puts the walk out of step and fails the comparisons.
  for (std::size_t i = 0; i + 4 <= mail.size(); ++frames) {
    std::size_t n = static_cast<unsigned char>(mail[i + 3]);
    std::string text = mail.substr(i + 4, n);
    int t = -1, r = -1;
    ASSERT_EQ(2, std::sscanf(text.c_str(), "mail t%d r%d", &t, &r));
    ASSERT_EQ(formatString("mail t%d r%d", t, r), text);
    i += 4 + n;
  }
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kRounds / 3), frames);
}

TEST_F(ReportWriterTest, LogLineDuringASectionComesAfterItsRule) {
  auto writer = makeWriter();
  writer->openReport("s");
  std::atomic<bool> isInSection{false};
  std::thread holder([&] {
    writer->beginSection(false);
    writer->sectionLine("one\n");
    // Set after the first line, so the section is certainly open when the main thread calls
    // logLine.
    isInSection.store(true);
    // Let the other thread reach logLine; the order is the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    writer->sectionLine("two\n");
    writer->endSection();
  });
  while (!isInSection.load()) std::this_thread::yield();
  // Has to wait here until endSection in the other thread; if it did not, its line could land
  // between "one" and "two".
  writer->logLine(false, "other thread\n");
  holder.join();
  EXPECT_EQ(header("s") + kStamp + "one\ntwo\n" + kRule + "other thread\n",
            reportText());
}

TEST_F(ReportWriterTest, NoLockModeWritesWhileAnotherThreadHoldsTheLog) {
  auto writer = makeWriter();
  writer->openReport("s");
  std::atomic<bool> isHolding{false};
  std::atomic<bool> mayRelease{false};
  std::thread holder([&] {
    writer->beginSection(false);  // holds the log lock, like a stuck worker
    isHolding.store(true);
    while (!mayRelease.load()) std::this_thread::yield();
    writer->endSection();
  });
  while (!isHolding.load()) std::this_thread::yield();
  // From here on the writer must not wait for the log lock. The holder lets go only after
  // mayRelease is set further down, so a logLine that waited would hang the test.
  writer->setNoLock();
  writer->logLine(false, "\n*** signal %d received ***\n\n", 2);
  writer->beginSection(false);  // the finish log of the signal handling
  writer->sectionLine("kelpie finished, retcode=1\n");
  writer->endSection();
  writer->setReportWanted();
  // The holder now ends a section that never got a line. The expected text has one stamp and one
  // rule, so this late endSection must add nothing to the file.
  mayRelease.store(true);
  holder.join();
  writer->finishReport();
  EXPECT_EQ(header("s") + "\n*** signal 2 received ***\n\n" + kStamp +
                "kelpie finished, retcode=1\n" + kRule,
            reportText());
  EXPECT_EQ("STSMAIL\tEmail\tmn\n", dir_.read("AREAS"));
  // The log lock is free again.
  EXPECT_TRUE(logLock().tryLock());
  // Gives back what tryLock just took. The lock is reached without a writer, so leaving it held
  // would block later users of the log. That it was free shows that the holder's endSection
  // released it even though no-lock mode had been switched on meanwhile.
  logLock().unlock();
}

// --- Reaching the run's writer ---

TEST_F(ReportWriterTest, ReportReachesTheInstalledWriterOrADetachedOne) {
  EXPECT_FALSE(hasReport());
  // Kept to compare identities at the end: with no writer installed, report() must give this same
  // object again.
  ReportWriter& fallback = ::report();
  {
    OutputCapture capture(1);
    fallback.logLine(true, "still echoed\n");
    fallback.openReport("s", true);
    fallback.beginMessage("Email", "bn");
    // A detached writer still accepts the usual sequence of calls, but reports the loss through
    // its results: -1 here and false from endMessage.
    EXPECT_EQ(-1, fallback.write("lost"));
    EXPECT_FALSE(fallback.endMessage());  // detached: goes nowhere
    fallback.finishReport();
    EXPECT_EQ("still echoed\n", capture.text());
  }
  {
    auto writer = makeWriter();
    // Only the raw pointer is handed over; the unique_ptr remains the owner, and its end at the
    // closing brace is what uninstalls the writer.
    installReport(writer.get());
    EXPECT_TRUE(hasReport());
    EXPECT_EQ(writer.get(), &::report());
    writer->openReport("s");
    ::report().logLine(false, "through report()\n");
    EXPECT_EQ(header("s") + "through report()\n", reportText());
  }  // destroying the installed writer uninstalls it
  EXPECT_FALSE(hasReport());
  EXPECT_EQ(&fallback, &::report());
}

TEST_F(ReportWriterDeathTest, EndsTheRunWhenTheReportCannotBeCreated) {
  // A directory, a planted link (dangling or to a victim) and a FIFO: the
  // run ends naming the file, and the victim is untouched.
  dir_.write("victim", "mine\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* error;
  };
  // The link targets below are relative, so they resolve next to the link itself, inside dir_.
  const std::string report = dir_.file("STSMAIL.MSG");
  const Case cases[] = {
      {"directory", [&] { std::filesystem::create_directory(report); },
       "Is a directory"},
      {"link", [&] { std::filesystem::create_symlink("victim", report); },
       "a symbolic link, not followed"},
      {"dangling link",
       [&] { std::filesystem::create_symlink("nothing", report); },
       "a symbolic link, not followed"},
      {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(report.c_str(), 0600)); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case planted. For a link this removes the link and not its target,
    // so "victim" survives from case to case.
    std::filesystem::remove_all(report);
    c.plant();
    // The statement runs in a child process, so the exit does not end the test itself. The pattern
    // is anchored at both ends: standard error must hold this one line and nothing else.
    EXPECT_EXIT(
        {
          auto writer = makeWriter();
          writer->openReport("s", true);
        },
        ::testing::ExitedWithCode(1), "^" + report + ": " + c.error + "\n$");
    // Creating the report through the dangling link would have made this file appear.
    EXPECT_FALSE(dir_.exists("nothing"));
    EXPECT_EQ("mine\n", dir_.read("victim"));
  }
}

}  // namespace
