#pragma once
// The progress record of the send run: one line per reply message whose
// delivery was confirmed (the final reply of the gateway or news server
// arrived, or the MAILER or POSTER command took it), so that a later run
// never sends that message again, whatever ended the run that sent it.
//
// A message is named by its file, its offset and length there, and a
// digest of its bytes: a message file that replyadd later appends to, or a
// new file that takes a deleted one's name, brings new messages, never old
// entries. Entries stand each for itself, in any order, so messages whose
// replies arrive out of their file's order (or several in flight at once)
// are recorded just as exactly.
//
// Each entry is one write of one whole line, so a killed process leaves
// every confirmed entry in the file (the system holds it); finish() syncs
// once at the end of the run. A line cut short by a kill in the middle of
// its write never parses, and is passed over. Main thread only.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stream.h"

// The record's file in the packet directory.
inline constexpr const char* kSentRecordName = "replies.sent";

// One message of a reply file.
struct SentMessage {
  std::string fileName;  // the reply message file as opened
  long offset = 0;       // where the message's bytes start
  long length = 0;
  std::uint64_t digest = 0;  // messageDigest of the bytes
};

// A 64-bit digest (FNV-1a) of bytes; a digest of more bytes goes on from
// the digest of those before them.
inline constexpr std::uint64_t kDigestStart = 14695981039346656037ULL;
std::uint64_t messageDigest(std::string_view bytes,
                            std::uint64_t digest = kDigestStart);

// The digest of the length bytes of file at offset. Returns false when
// they cannot all be read. Leaves the file's position anywhere.
[[nodiscard]] bool fileDigest(FileStream* file, long offset, long length,
                              std::uint64_t* digest);

// The record's line of message (with its LF), and the reverse: nullopt for
// anything that is not exactly such a line (a cut one included).
std::string sentRecordLine(const SentMessage& message);
[[nodiscard]] bool parseSentRecordLine(std::string_view line,
                                       SentMessage* message);

// The record of one send run. Owns its file while open.
class SentRecord {
 public:
  SentRecord() = default;
  SentRecord(const SentRecord&) = delete;
  SentRecord& operator=(const SentRecord&) = delete;

  // Reads the record at path, if there is one. Returns false, with errno
  // set, only when it exists but cannot be read (then nothing is known and
  // the run must not send).
  [[nodiscard]] bool load(const std::string& path);

  // True when message was recorded by this run or an earlier one.
  bool has(const SentMessage& message) const;

  // Records message with one write; the file is created (mode 0600) with
  // the first entry. Returns false with errno set when it cannot be
  // written.
  [[nodiscard]] bool add(const SentMessage& message);

  // Ends the run's record: syncs what was added, then keeps only the
  // entries of message files that still exist (the others were sent
  // completely and deleted), replacing the file when any were dropped and
  // removing it when none is left. Returns false with errno set on a
  // failure (the record then stays as it was, which is still exact).
  [[nodiscard]] bool finish();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::set<std::string> lines_;  // every entry known, as its line
  std::vector<std::string> order_;
  bool endsWithLineFeed_ = true;
  bool isAdded_ = false;
  FileStream file_;  // open for appending once something was added
};
