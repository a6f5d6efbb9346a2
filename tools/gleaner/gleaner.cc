#include "tools/gleaner/gleaner.h"

// How a run goes: one pass over AREAS; each news area ("B" binary news, "u"
// USENET batch) is read article by article, and each article is scanned
// line by line until a line matches. A matching article is appended to the
// output message file with its "X-gleaner: " line in front and a length
// that counts both. The output file and the AREAS line for it are kept only
// when the whole run succeeded: after any failure they are cut back to
// what they were.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/console.h"
#include "base/file_names.h"
#include "base/program.h"
#include "packet/frame_length.h"
#include "packet/output_file.h"
#include "packet/packet_directory_lock.h"
#include "packet/packet_lines.h"
#include "packet/packet_reader.h"
#include "score/pattern.h"
#include "tools/gleaner/article_scan.h"
#include "tools/gleaner/news_area.h"

namespace {

constexpr const char* kAreasName = "./areas";
constexpr const char* kMessageSuffix = ".msg";
constexpr const char* kHeaderName = "X-gleaner: ";
// An AREAS line is read in pieces of at most this many bytes.
constexpr std::size_t kMaxAreasLineBytes = 5119;

class Gleaner {
 public:
  Gleaner(std::string directory, const GleanerOptions& options)
      : directory_(std::move(directory)), options_(options) {}

  int run();

 private:
  std::string path(const std::string& name) const {
    return directory_ + "/" + name;
  }
  // Reads AREAS and scans each news area it lists; *endsWithLineFeed says
  // whether its last line had one. False after a fatal error (reported).
  bool scanAreas(const std::string& areasPath, bool* endsWithLineFeed);
  // Handles one AREAS line; false after a fatal error (already reported).
  bool handleLine(const std::string& line);
  bool scanArea(const AreasLine& fields, NewsAreaReader::Format format);
  bool copyArticle(std::string_view article);
  // Appends the output area's line to AREAS; false after a failure.
  bool listOutputArea(const std::string& areasPath, bool needsLineFeed);
  // Keeps the output file and lists its area in AREAS, if there is one;
  // false after a failure (reported).
  bool keepOutput(const std::string& areasPath, bool needsLineFeed);
  // The closing lines: the matches found, and the filter to set up.
  void reportTotal();
  // Reports a failed write; returns false.
  bool writeFailed(int errorNumber);

  std::string directory_;
  GleanerOptions options_;
  std::unique_ptr<Pattern> pattern_;
  ArticleScope scope_;
  OutputFile output_;
  std::string outputName_;
  int total_ = 0;
  bool isOutputListed_ = false;
  bool wasAnyScanned_ = false;
  std::string scratch_;
};

int Gleaner::run() {
  lowerCaseAscii(&options_.regexp);
  const char* reason = nullptr;
  pattern_ = Pattern::compile(options_.regexp, &reason);
  if (!pattern_) {
    // The run goes on and finds nothing, but the user learns why.
    printToDescriptor(2, "%s: ill regexp \"%s\": %s\n", programName(),
                      options_.regexp.c_str(), reason ? reason : "");
  }
  scope_.scanHeader = options_.scanHeader;
  scope_.scanBody = options_.scanBody;
  outputName_ = options_.outputPrefix + kMessageSuffix;
  const std::string areasPath = resolveFileName(path("areas"));
  bool endsWithLineFeed = true;
  if (!scanAreas(areasPath, &endsWithLineFeed)) return kGleanerFailed;
  if (!keepOutput(areasPath, !endsWithLineFeed)) return kGleanerFailed;
  reportTotal();
  return kGleanerOk;
}

bool Gleaner::scanAreas(const std::string& areasPath, bool* endsWithLineFeed) {
  FileStream areas;
  if (!areas.openPacketFile(areasPath, FileStream::kRead, false,
                            PacketOpen::Existing)) {
    if (isRefusedPacketFile(errno)) {
      printToDescriptor(2, "%s: %s: %s\n", programName(), kAreasName,
                        packetFileErrorText(errno).c_str());
    } else {
      printToConsole("%s: %s not found\n", programName(), kAreasName);
    }
    return false;
  }
  std::string line;
  while (readLinePiece(&areas, kMaxAreasLineBytes, &line)) {
    *endsWithLineFeed = line.back() == '\n';
    if (!handleLine(line)) return false;
  }
  return true;
}

bool Gleaner::keepOutput(const std::string& areasPath, bool needsLineFeed) {
  if (output_.isOpen() && !isOutputListed_) {
    if (!options_.isQuiet)
      printToConsole("%s: %s%s created\n", programName(),
                     options_.outputPrefix.c_str(), kMessageSuffix);
    if (!output_.flush()) return writeFailed(output_.errorNumber());
    if (!listOutputArea(areasPath, needsLineFeed)) return false;
  }
  if (output_.isOpen() && !output_.keep())
    return writeFailed(output_.errorNumber());
  return true;
}

void Gleaner::reportTotal() {
  std::string scanned;
  if (options_.scanHeader) scanned = "header";
  if (options_.scanHeader && options_.scanBody) scanned += "/";
  if (options_.scanBody) scanned += "body&subject";
  if (wasAnyScanned_ || !options_.isQuiet) {
    printToConsole("%s: %d match%s of \"%s\" found in %s\n", programName(),
                   total_, total_ == 1 ? "" : "es", options_.regexp.c_str(),
                   scanned.c_str());
  }
  if (!options_.isQuiet)
    printToConsole("%s: setup filter for \"%s%s\"\n", programName(),
                   kHeaderName, options_.areaName.c_str());
}

bool Gleaner::handleLine(const std::string& line) {
  AreasLine fields;
  const int count = splitAreasLine(line, &fields);
  if (equalsIgnoringAsciiCase(fields.prefix, options_.outputPrefix)) {
    if (!options_.isQuiet)
      printToConsole("%s: %s%s skipped\n", programName(), fields.prefix.c_str(),
                     kMessageSuffix);
    isOutputListed_ = true;
    return true;
  }
  if (count < 3) {
    printToDescriptor(2, "%s: ill line in areas: %s", programName(),
                      line.c_str());
    return true;
  }
  const char kind = fields.encoding[0];
  if (kind != 'B' && kind != 'u') return true;  // no news area
  if (!isSafeFileName(fields.prefix)) {
    // The prefix would name a file outside the packet directory.
    printToDescriptor(2, "%s: ill file name in areas: %s", programName(),
                      line.c_str());
    return true;
  }
  return scanArea(fields, kind == 'B' ? NewsAreaReader::Format::BinaryNews
                                      : NewsAreaReader::Format::Batch);
}

bool Gleaner::scanArea(const AreasLine& fields, NewsAreaReader::Format format) {
  const bool isBinary = format == NewsAreaReader::Format::BinaryNews;
  if (!options_.isQuiet) {
    printToConsole("%s: %s in %s%s %s news format\n", programName(),
                   fields.areaName.c_str(), fields.prefix.c_str(),
                   kMessageSuffix, isBinary ? "binary" : "USENET");
  }
  // Messages name the file as the directory spells it ("0000001.MSG"
  // written by kelpie is opened as "0000001.msg").
  const std::string resolved =
      resolveFileName(path(fields.prefix + kMessageSuffix));
  const std::string fileName = resolved.substr(directory_.size() + 1);
  FileStream file;
  // USENET batches are read in binary mode too: their lengths count bytes.
  if (!file.openPacketFile(resolved, FileStream::kRead, true,
                           PacketOpen::Existing)) {
    if (isRefusedPacketFile(errno)) {
      printToDescriptor(2, "%s: %s: %s\n", programName(), fileName.c_str(),
                        packetFileErrorText(errno).c_str());
    } else {
      printToDescriptor(2, "%s: cannot open %s\n", programName(),
                        fileName.c_str());
    }
    return true;
  }
  PacketInput input(&file);
  NewsAreaReader reader(&input, format);
  std::string article;
  NewsAreaReader::Status status;
  int matches = 0;
  while ((status = reader.next(&article)) == NewsAreaReader::Status::Article) {
    wasAnyScanned_ = true;
    if (!articleMatches(article, pattern_.get(), scope_, &scratch_)) continue;
    if (!copyArticle(article)) return false;
    ++matches;
  }
  if (status == NewsAreaReader::Status::Damaged) {
    printToDescriptor(2, "%s: %s\n", programName(),
                      reader.describe(fileName).c_str());
    return false;
  }
  if (status == NewsAreaReader::Status::ReadError) {
    printToDescriptor(2, "fread: %s\n", reader.describe(fileName).c_str());
    return false;
  }
  if (const long extra = reader.passedOverBytes(); extra > 0) {
    printToDescriptor(
        2, "%s: %s: %ld byte%s after the last message passed over\n",
        programName(), fileName.c_str(), extra, extra == 1 ? "" : "s");
  }
  if (matches > 0) {
    if (!options_.isQuiet)
      printToConsole("%s: %d matches\n", programName(), matches);
    total_ += matches;
  }
  return true;
}

bool Gleaner::copyArticle(std::string_view article) {
  if (!output_.isOpen() &&
      !output_.openForAppend(resolveFileName(path(outputName_)))) {
    printToDescriptor(2, "%s: cannot open %s: %s\n", programName(),
                      outputName_.c_str(), packetFileErrorText(errno).c_str());
    return false;
  }
  const std::string line = kHeaderName + options_.areaName + "\n";
  const std::uint64_t length = line.size() + article.size();
  if (length > kMaxFrameLength) {
    printToDescriptor(2, "%s: article of %zu bytes too long to copy\n",
                      programName(), article.size());
    return false;
  }
  std::string head;
  appendFrameLength(&head, static_cast<std::uint32_t>(length));
  head += line;
  if (!output_.append(head) || !output_.append(article))
    return writeFailed(output_.errorNumber());
  return true;
}

bool Gleaner::listOutputArea(const std::string& areasPath, bool needsLineFeed) {
  OutputFile areas;
  if (!areas.openForAppend(areasPath)) {
    printToDescriptor(2, "%s: cannot open %s: %s\n", programName(), kAreasName,
                      packetFileErrorText(errno).c_str());
    return false;
  }
  // A last line without its line feed would swallow the new one.
  std::string line = needsLineFeed ? "\n" : "";
  line += formatAreasLine({options_.outputPrefix, options_.areaName, "bn", ""});
  if (!areas.append(line) || !areas.keep()) {
    printToDescriptor(2, "%s: cannot write %s: %s\n", programName(), kAreasName,
                      std::strerror(areas.errorNumber()));
    return false;
  }
  return true;
}

bool Gleaner::writeFailed(int errorNumber) {
  printToDescriptor(2, "fwrite: %s\n", std::strerror(errorNumber));
  return false;
}

}  // namespace

int gleanPacket(const std::string& directory, const GleanerOptions& options) {
  PacketDirectoryLock
      lock;  // one program at a time in the packet, for the whole run
  if (!lock.lock(directory)) {
    printToDescriptor(2, "%s", lock.inUseMessage().c_str());
    return kGleanerFailed;
  }
  Gleaner gleaner(directory, options);
  return gleaner.run();
}

int runGleaner(const std::vector<std::string>& args) {
  const GleanerCommandLine commandLine = readGleanerCommandLine(args);
  if (commandLine.showUsage) {
    if (!commandLine.diagnostic.empty())
      printToDescriptor(2, "%s", commandLine.diagnostic.c_str());
    printToConsole("%s%s", commandLine.message.c_str(),
                   gleanerUsageText().c_str());
    return kGleanerFailed;
  }
  return gleanPacket(".", commandLine.options);
}
