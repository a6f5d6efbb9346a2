#include "tools/recaster/recaster.h"

// How a run goes: AREAS is read line by line (pieces of at most 199 bytes)
// and each line written to "AREAS.TMP" with its new encoding. Each area to
// convert is written to "<message file>.tmp", completed (flushed to disk)
// and remembered; only when AREAS.TMP is complete too are the temporary
// files renamed over the message files, and AREAS.TMP over AREAS last. Any
// fatal error before that removes every temporary file, so the packet
// stays as it was.

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/console.h"
#include "base/file_names.h"
#include "base/program.h"
#include "packet/output_file.h"
#include "packet/packet_directory_lock.h"
#include "packet/packet_lines.h"
#include "packet/packet_reader.h"
#include "tools/recaster/conversion.h"

namespace {

// An AREAS line is read in pieces of at most this many bytes; a longer line
// is read as several lines.
constexpr std::size_t kMaxAreasLineBytes = 199;

constexpr const char* kAreasName = "AREAS";
constexpr const char* kAreasTempName = "AREAS.TMP";
constexpr const char* kMessageSuffix = ".MSG";

enum class Kind { Mailbox, Batch };

class Recaster {
 public:
  explicit Recaster(std::string directory) : directory_(std::move(directory)) {}

  int run();

 private:
  std::string path(const std::string& name) const {
    return directory_ + "/" + name;
  }
  // The name in directory_ of path (as resolveFileName returned it).
  std::string shownName(const std::string& resolved) const {
    return resolved.substr(directory_.size() + 1);
  }
  // Handles one AREAS line; false after a fatal error (already reported).
  bool convertLine(const std::string& line);
  // Converts one area; false after a fatal error. On a non-fatal failure
  // *converted stays false.
  bool convertArea(const AreasLine& entry, Kind kind, bool* converted);
  bool reportConversion(const ConversionResult& result, Kind kind,
                        const std::string& fileName, const OutputFile& temp);
  // Renames every temporary file into place; false after a fatal error.
  bool commit(const std::string& areasPath);
  // Reports a failed write; returns false.
  bool writeFailed(const OutputFile& file);

  std::string directory_;
  OutputFile areasTemp_;
  // The completed temporary files by the message file each replaces.
  std::map<std::string, std::unique_ptr<OutputFile>> staged_;
};

int Recaster::run() {
  printToDescriptor(2, "%s - v0.02 qz230197\n", programName());
  printToDescriptor(
      2, "%s: convert binary SOUP (b/B) to mailbox (m) and USENET (u) format\n",
      programName());
  const std::string areasPath = resolveFileName(path(kAreasName));
  FileStream areas;
  if (!areas.openPacketFile(areasPath, FileStream::kRead, true,
                            PacketOpen::Existing)) {
    if (isRefusedPacketFile(errno)) {
      printToDescriptor(2, "%s: %s: %s\n", programName(), kAreasName,
                        packetFileErrorText(errno).c_str());
    } else {
      printToDescriptor(2, "%s: %s does not exist\n", programName(),
                        kAreasName);
    }
    return kRecasterFatal;
  }
  if (!areasTemp_.createTemporary(path(kAreasTempName))) {
    printToDescriptor(2, "%s: cannot create %s\n", programName(),
                      kAreasTempName);
    return kRecasterFatal;
  }
  std::string line;
  while (readLinePiece(&areas, kMaxAreasLineBytes, &line)) {
    if (!convertLine(line)) return kRecasterFatal;
  }
  if (areas.tell() != areas.size()) {
    // A read error ended the loop early: the rest of AREAS would be lost.
    printToDescriptor(2, "%s: cannot read %s: %s\n", programName(), kAreasName,
                      std::strerror(errno));
    return kRecasterFatal;
  }
  areas.close();
  if (!areasTemp_.complete()) {
    writeFailed(areasTemp_);
    return kRecasterFatal;
  }
  return commit(areasPath) ? kRecasterOk : kRecasterFatal;
}

bool Recaster::convertLine(const std::string& line) {
  AreasLine entry;
  if (splitAreasLine(line, &entry) < 3) {
    printToDescriptor(2, "%s: ill line in areas: %s", programName(),
                      line.c_str());
    return areasTemp_.append(line) || writeFailed(areasTemp_);
  }
  if (!isSafeFileName(entry.prefix)) {
    // The prefix would name a file outside the packet directory.
    printToDescriptor(2, "%s: ill file name in areas: %s", programName(),
                      line.c_str());
    return areasTemp_.append(line) || writeFailed(areasTemp_);
  }
  const char kind = entry.encoding[0];
  const char* text = kind == 'b'   ? "8-bit binary mail to UNIX mailbox\n"
                     : kind == 'B' ? "8-bit binary news to USENET news\n"
                                   : "skipped\n";
  printToDescriptor(2, "%s: %8s%s %3s: %s", programName(), entry.prefix.c_str(),
                    kMessageSuffix, entry.encoding.c_str(), text);
  if (kind == 'b' || kind == 'B') {
    bool converted = false;
    if (!convertArea(entry, kind == 'b' ? Kind::Mailbox : Kind::Batch,
                     &converted))
      return false;
    // Only the first letter changes; the others stay as they were.
    if (converted) entry.encoding[0] = kind == 'b' ? 'm' : 'u';
  }
  return areasTemp_.append(formatAreasLine(entry)) || writeFailed(areasTemp_);
}

bool Recaster::convertArea(const AreasLine& entry, Kind kind, bool* converted) {
  const std::string target =
      resolveFileName(path(entry.prefix + kMessageSuffix));
  const std::string fileName = shownName(target);
  if (staged_.count(target) != 0) {
    // A second line for a file converted already: it is converted once.
    *converted = true;
    return true;
  }
  FileStream input;
  if (!input.openPacketFile(target, FileStream::kRead, true,
                            PacketOpen::Existing)) {
    if (isRefusedPacketFile(errno)) {
      // Never converted through: the converted copy would replace the link.
      printToDescriptor(2, "%s: %s: %s\n", programName(), fileName.c_str(),
                        packetFileErrorText(errno).c_str());
    } else {
      printToDescriptor(2, "%s: cannot open %s\n", programName(),
                        fileName.c_str());
    }
    return true;
  }
  auto temp = std::make_unique<OutputFile>();
  const std::string tempName = fileName + ".tmp";
  if (!temp->createTemporary(path(tempName))) {
    printToDescriptor(2, "%s: cannot create %s\n", programName(),
                      tempName.c_str());
    return true;
  }
  PacketInput packetInput(&input);
  const ConversionResult result =
      kind == Kind::Mailbox
          ? convertToMailbox(&packetInput, temp.get(), fileName)
          : convertToBatch(&packetInput, temp.get(), fileName);
  if (!reportConversion(result, kind, fileName, *temp)) return false;
  if (!temp->complete()) return writeFailed(*temp);
  staged_[target] = std::move(temp);
  *converted = true;
  return true;
}

bool Recaster::reportConversion(const ConversionResult& result, Kind kind,
                                const std::string& fileName,
                                const OutputFile& temp) {
  // The text of a message is read with gets() or fread(), as the messages
  // of old name it.
  const char* word = kind == Kind::Mailbox ? "gets()" : "fread()";
  switch (result.status) {
    case ConversionResult::Status::Done:
      if (result.passedOverBytes > 0) {
        printToDescriptor(
            2, "%s: %s: %ld byte%s after the last message passed over\n",
            programName(), fileName.c_str(), result.passedOverBytes,
            result.passedOverBytes == 1 ? "" : "s");
      }
      return true;
    case ConversionResult::Status::DamagedInput:
      printToDescriptor(2, "%s: %s\n", word, result.description.c_str());
      return false;
    case ConversionResult::Status::ReadError:
      printToDescriptor(2, "%s: %s\n", word, std::strerror(result.errorNumber));
      return false;
    case ConversionResult::Status::WriteError:
      return writeFailed(temp);
  }
  return false;
}

bool Recaster::writeFailed(const OutputFile& file) {
  printToDescriptor(2, "%s: cannot write %s: %s\n", programName(),
                    shownName(file.givenName()).c_str(),
                    std::strerror(file.errorNumber()));
  return false;
}

bool Recaster::commit(const std::string& areasPath) {
  for (auto& [target, temp] : staged_) {
    if (!temp->commit(target)) {
      printToDescriptor(2, "%s:  cannot delete %s\n", programName(),
                        shownName(target).c_str());
      return false;
    }
  }
  if (!areasTemp_.commit(areasPath)) {
    printToDescriptor(2, "%s:  cannot delete %s\n", programName(), kAreasName);
    return false;
  }
  (void)syncDirectory(directory_);  // the renames are done; this hastens them
  return true;
}

}  // namespace

int recastPacket(const std::string& directory) {
  PacketDirectoryLock
      lock;  // one program at a time in the packet, for the whole run
  if (!lock.lock(directory)) {
    printToDescriptor(2, "%s", lock.inUseMessage().c_str());
    return kRecasterInUse;
  }
  Recaster recaster(directory);
  return recaster.run();
}
