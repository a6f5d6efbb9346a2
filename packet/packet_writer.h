#pragma once
// The writer of the received SOUP packet: the AREAS file and one message
// file per area, in the directory that holds AREAS (the current directory
// for the run's writer, which is built with "AREAS"). The packet's format,
// the kept packet and its repair are described in kelpie-files(5).
//
// What the writer guarantees:
//   - A new area gets a new message file, prefix + ".MSG" (".IDX" when the
//     encoding is exactly "ic"), and its AREAS line at once; binary areas
//     ("b", "B") frame each message by its length (packet/frame_length.h).
//   - The last kAreaSlots new areas are remembered (name and encoding,
//     ASCII case ignored); a message for an older one starts a new file.
//   - A kept packet (non-empty AREAS at construction) is only added to: no
//     prefix that AREAS lists or whose file exists is used again, and its
//     binary files are first cut back to their last whole message.
//   - A message is in its file whole or not at all (endMessage).
//   - Names are looked up ignoring ASCII case; new files get this writer's
//     spelling and mode 0600.
//
// Threads: any thread may write messages. beginMessage takes the process-wide
// packet lock (packet/packet_locks.h) and endMessage releases it, so whole
// messages of different threads never mix. Construction, finish() and
// destruction belong to the main thread (or the signal handling). Lock order:
// packet lock -> log lock -> library lock: a thread inside a message may log (a
// write error, say), so no thread may begin a message while it holds a log
// section.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stream.h"
#include "base/format.h"
#include "base/mutex.h"

// The run's packet: AREAS in the current directory, prefixes "%07d".
inline constexpr const char* kAreasFileName = "AREAS";
inline constexpr const char* kPrefixFormat = "%07d";

// The writer remembers this many areas; the 16th new area of a run takes the
// entry of the first one.
inline constexpr int kAreaSlots = 15;

// PacketWriter::printf formats at most this many bytes per call; the rest is
// lost (kMaxFormattedChars of base/format.h).
inline constexpr std::size_t kMaxPacketPrintfChars = kMaxFormattedChars;

// A new message file that cannot be created is given up after this many
// numbers in a row have failed; the run then ends with the file's name and
// the system's error text, exit code 1.
inline constexpr int kMaxMessageFileAttempts = 100;

// Owns the AREAS file and the message file of the current area (at most one
// message file is open at a time). Not copyable.
class PacketWriter {
 public:
  // Opens areasFileName for writing in binary mode: appends to a non-empty
  // existing file (kept packet), else creates it or empties it. prefixFormat
  // names the message files: literal text around one "%d" conversion, which
  // may carry the flag "0" and a width ("%07d"); "%%" stands for "%". If
  // AREAS cannot be opened (or prefixFormat is not of that form), writes the
  // name, a colon, a blank and the system's error text to standard error and
  // exits with code 1.
  PacketWriter(const char* areasFileName, const char* prefixFormat);
  // A detached writer: no packet files at all; it behaves as one after
  // finish() (messages go nowhere, write and printf fail).
  PacketWriter();
  // Calls finish().
  virtual ~PacketWriter();
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Takes the packet lock (kept until endMessage), selects the area of
  // areaName and encoding (remembered, or new: a new message file and its
  // AREAS line at once) and starts one message; a binary area gets the
  // place holder of the length field. Exits with code 1 (file name, colon,
  // blank, system error text on standard error) if a remembered area's file
  // cannot be reopened or no new message file can be created. After
  // finish() the message goes nowhere: the lock is still taken, and write
  // and printf fail.
  void beginMessage(std::string_view areaName, std::string_view encoding);

  // Appends bytes to the current message, which is held apart (in memory,
  // beyond kMemorySpillBytes in a temporary file) until endMessage stores
  // it. Returns count, or -1 with errno set when it cannot be held, or after
  // finish(); nothing is done for count 0. Requires: inside a message begun
  // by this thread.
  ssize_t write(const void* data, std::size_t count);
  ssize_t write(std::string_view bytes) {
    return write(bytes.data(), bytes.size());
  }
  // Formats (cut to kMaxPacketPrintfChars) and appends. Returns as write.
  int printf(const char* format, ...) PRINTF_FORMAT(2, 3);

  // Stores the message: in a binary area its length field and its bytes
  // in one write (a message beyond the copy chunk in a few), else its
  // bytes. A message whose store fails (a full disk, a write error) or one
  // of whose writes failed is cut off the file again, so the file ends with
  // its last whole message. Releases the packet lock. Returns true if the
  // message is in the packet whole (also for an empty message); false with
  // errno set if it is not (and after finish()). Call it also after a
  // failed write. Requires: inside a message begun by this thread.
  [[nodiscard]] bool endMessage();

  // Where a stored message stands: its file (the name in directory()) and
  // the offset of its first byte there (of its length field in a binary
  // area).
  struct StoredPlace {
    std::string fileName;
    long offset = -1;
  };

  // One whole message: beginMessage, the length bytes of source from its
  // start, endMessage, without holding the message apart first. Returns as
  // endMessage; a failed read of source is a failure too (errno set). The
  // caller reports the failure. On success *place (may be nullptr) says
  // where the message was stored.
  [[nodiscard]] bool writeMessage(std::string_view areaName,
                                  std::string_view encoding, FileStream* source,
                                  long length, StoredPlace* place = nullptr);

  // Commits everything written so far to disk: fsync of AREAS, of every
  // message file written in this run, and of the packet directory. For the
  // callers that must have received data on disk before a server forgets it
  // (before POP3 QUIT, before the newsrc is written back). Takes the packet
  // lock (allowed inside a message of the same thread). Returns false with
  // errno set if any of them failed (the others are still flushed).
  [[nodiscard]] bool flushToDisk();

  // Closes the packet at the end of the run. Waits briefly (kFinishWaitMs)
  // for a message that another thread is writing; if one is still
  // unfinished then, it is cut off (with its length field) as soon as that
  // thread is between two writes, and its further writes fail. Closes the
  // message file, closes AREAS and removes it if this run wrote nothing to
  // it and it was not kept. A second call does nothing.
  void finish();

  // True if a non-empty AREAS file existed at construction and was kept.
  bool isKeptPacket() const { return isKeptPacket_; }
  // The message files of a kept packet that were cut back to their last
  // whole message at construction, as named on disk.
  const std::vector<std::string>& repairedFiles() const {
    return repairedFiles_;
  }
  // The directory of the packet, with a final "/" (empty: current
  // directory). Message files are created as directory() + file name.
  const std::string& directory() const { return directory_; }
  // True once finish() has closed (or is closing) the packet, and for a
  // detached writer; from then on messages go nowhere.
  bool isFinished() const { return isFinished_.load(); }

  // finish() waits this long for another thread's message to end.
  static constexpr int kFinishWaitMs = 1000;
  // The bounded waits poll the lock this often.
  static constexpr int kLockPollMs = 5;
  // The width of the prefix conversion is at most this.
  static constexpr int kMaxPrefixWidth = 64;
  // A message is stored in writes of at most this many bytes (the first
  // one with the length field in front).
  static constexpr std::size_t kStoreChunkBytes = 1024 * 1024;

 protected:
  // Appends one AREAS line ("%s\t%s\t%s\n"). Requires: packet lock held.
  void appendAreasLine(std::string_view prefix, std::string_view areaName,
                       std::string_view encoding);
  // True if AREAS listed prefix (ignoring case) when the writer was built.
  bool keptAreasListPrefix(std::string_view prefix) const;
  // Takes the packet lock, waiting at most kFinishWaitMs. Returns true if
  // taken (the caller must unlock it).
  bool lockPacketBounded();
  // True once this run has appended a line to AREAS.
  bool hasNewAreasLines() const { return hasNewAreasLines_; }
  // After finish(): rewrites AREAS (a temporary file renamed over it) with
  // its lines of prefix (ignoring case) moved to the end, the others in
  // their order, if any other line follows one of them. Best effort: AREAS
  // stays as it is when it cannot be rewritten. Requires: packet lock held.
  void moveAreasLinesLast(std::string_view prefix);

 private:
  struct AreaEntry {
    bool isUsed = false;
    std::string areaName;
    std::string encoding;
    std::string fileName;  // as opened: directory_ + name on disk
  };

  bool parsePrefixFormat(std::string_view format);
  void openAreasFile(const char* areasFileName);
  void readKeptPrefixes(std::string_view contents);
  int findArea(std::string_view areaName, std::string_view encoding) const;
  int createArea(std::string_view areaName, std::string_view encoding);
  // Opens a new message file for the next usable prefix; returns its
  // prefix and stores the path in *fileName. Exits after too many failures.
  std::string openNewMessageFile(bool isIndex, std::string* fileName);
  bool isPrefixTaken(const std::string& prefix) const;
  std::string formatPrefix(int number) const;
  // True if prefix is one this writer makes (prefix format, number >= 1).
  bool isOwnPrefix(std::string_view prefix) const;
  void closeMessageFile();
  // Cuts kept binary message files of this writer's numbering back to
  // their last whole message; never a file that REPLIES names.
  void repairKeptFiles(std::string_view areasContents);
  // Stores length bytes of source from its start as the current message:
  // length field (binary areas) and bytes, chunk by chunk, each under
  // fileLock_. On failure cuts the message off again and returns false
  // with errno set. Requires: packet lock held.
  bool storeMessage(FileStream* source, long length);
  // Ends the message begun by beginMessage; source (may be null) holds it.
  // place (may be null) as for writeMessage.
  bool finishMessage(FileStream* source, long length,
                     StoredPlace* place = nullptr);
  // Cuts the current message, length field included, off the file.
  // Requires: fileLock_ held.
  void dropMessage();
  void noteWritten(const std::string& fileName);

  std::string directory_;
  // The prefix format split around its conversion.
  std::string prefixHead_;
  std::string prefixTail_;
  bool prefixZeroPad_ = false;
  int prefixWidth_ = 0;

  FileStream areasFile_;
  std::string areasPath_;  // as opened
  bool hasNewAreasLines_ = false;
  FileStream messageFile_;
  bool isKeptPacket_ = false;
  std::vector<std::string> keptPrefixes_;  // upper-cased, from kept AREAS
  // The message files written in this run (for flushToDisk).
  std::vector<std::string> writtenFiles_;

  // Serialises the file work of a message with finish(): finish() may close
  // the packet while another thread still holds the packet lock (its
  // bounded wait ran out), and must not touch the files, nor the state of
  // the message, while that thread is inside a file call. Held only around
  // file calls, never across a caller's work; taken after the packet lock,
  // and nothing is taken under it.
  Mutex fileLock_;

  // The fields below are guarded by the packet lock (the message's state
  // also by fileLock_).
  int fileCounter_ = 0;
  bool inMessage_ = false;
  bool isBinaryArea_ = false;
  // Where the message being stored begins in messageFile_ (its length
  // field in a binary area), or -1 while nothing of it is in the file.
  long messageStart_ = -1;
  // The message as written so far, held until endMessage stores it.
  MemoryStream pending_;
  // A write of this message could not be held: it is not stored.
  bool hasWriteFailed_ = false;
  int writeError_ = 0;
  static constexpr std::size_t kPendingIncrement = 64 * 1024;
  // A store failed, so the stream's count of the file's bytes may lag
  // behind the file (part of a failed write can reach it).
  bool hasStoreFailed_ = false;
  std::vector<std::string> repairedFiles_;
  std::array<AreaEntry, kAreaSlots> areas_;
  int nextSlot_ = 0;
  int currentArea_ = 0;

  std::atomic<bool> finishBegun_{false};
  std::atomic<bool> isFinished_{false};
};

// Writes one message for the scope: beginMessage at construction,
// endMessage at destruction, so every return path releases the packet lock.
class PacketMessage {
 public:
  PacketMessage(PacketWriter& writer, std::string_view areaName,
                std::string_view encoding)
      : writer_(writer) {
    writer_.beginMessage(areaName, encoding);
  }
  // Ends the message if end() did not.
  ~PacketMessage() {
    if (!isEnded_) (void)writer_.endMessage();  // the caller did not ask
  }
  PacketMessage(const PacketMessage&) = delete;
  PacketMessage& operator=(const PacketMessage&) = delete;

  ssize_t write(std::string_view bytes) { return writer_.write(bytes); }
  // endMessage, once.
  [[nodiscard]] bool end() {
    isEnded_ = true;
    return writer_.endMessage();
  }

 private:
  PacketWriter& writer_;
  bool isEnded_ = false;
};
