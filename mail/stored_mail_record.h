#pragma once
// The record of received mail that is in the packet while its deletion on
// the POP3 server is not committed yet: the file "KELPIE.POP" beside AREAS.
//
// A POP3 server forgets deleted messages only at the QUIT that ends the
// session (RFC 1939 section 6). A run that fails after storing messages (a
// dropped connection, a full disk, a kill) leaves them in the packet and
// on the server. The record names each of them by a digest of its bytes,
// so the next run that receives one of them again passes it over: it is
// not stored a second time and is deleted as a stored message.
//
// One line per message, appended with one write as soon as the message is
// whole in the packet:
//   "<digest> <length> <mailbox> <offset> <file>\n"
// digest: SHA-256 of the message's bytes as stored, 64 lower-case hex
// digits; mailbox: 16 hex digits naming the server and the user (lines of
// other mailboxes stay as they are); file and offset: where the message
// starts in the packet (its length field). A line that a crash cut, or
// that does not read as such, is dropped.
//
// An entry counts only while its message can still be where it says: if
// its file exists, the bytes there must be exactly that message, else the
// message is stored again (a power failure lost the packet's unflushed
// end, or the file was replaced since); a file that is gone was collected
// by the reader. Each entry stands for one message and passes over one.
//
// The QUIT that commits a session removes the entries of the messages it
// deleted; one that ends a session which went through the whole mailbox
// removes every entry of the mailbox (what was not met is no longer on
// the server). So the record holds at most the messages of the runs that
// failed since the last complete one, and a removed record is no record.
//
// Main thread only.

#include <string>
#include <string_view>
#include <vector>

#include "base/file_stream.h"
#include "base/unique_fd.h"
#include "packet/packet_writer.h"

// The record's file name in the packet directory.
inline constexpr const char* kStoredMailRecordName = "KELPIE.POP";

// Disk space for the next entries is claimed ahead in steps of this many
// bytes, so that a disk that fills up stops the next store, never the
// entry of a message already stored.
inline constexpr long kRecordReserveBytes = 64 * 1024;

// The SHA-256 digest of bytes as 64 lower-case hex digits.
std::string messageDigest(std::string_view bytes);

// The digest of the first length bytes of *stream (read from its start).
// Returns false, with errno set, if they cannot be read.
[[nodiscard]] bool streamDigest(FileStream* stream, long length,
                                std::string* digest);

// The mailbox name of the entries: 16 hex digits of a digest over the URL's
// scheme (TLS or not), host, port and user.
std::string mailboxKey(bool isTls, std::string_view host, int port,
                       std::string_view user);

// The record for one mailbox. Owns the in-memory entries and the
// descriptor that appends to the file.
class StoredMailRecord {
 public:
  // directory: the packet directory, with a final "/" (empty: the current
  // one).
  StoredMailRecord(std::string directory, std::string mailbox);
  StoredMailRecord(const StoredMailRecord&) = delete;
  StoredMailRecord& operator=(const StoredMailRecord&) = delete;

  // Reads the record and checks each entry of the mailbox against the
  // packet. Entries that did not pass, cut lines and second entries for
  // one place are removed from the file at once. A missing file is an
  // empty record. Returns false with errno set if the file cannot be read
  // or rewritten; the record then passes nothing over but still takes new
  // entries.
  [[nodiscard]] bool load();

  // If an entry of the mailbox that counts and was not taken yet names a
  // message of this digest and length, takes it and returns its index;
  // else -1.
  int takeStored(std::string_view digest, long length);

  // Claims the disk space of the next entry (kRecordReserveBytes at a
  // time). Returns false with errno set if the disk has no room for it. A
  // file system that cannot claim space ahead counts as success.
  [[nodiscard]] bool reserveEntry();

  // Appends the entry of a message just stored at place. Returns its index,
  // or -1 with errno set if the line could not be written.
  int noteStored(std::string_view digest, long length,
                 const PacketWriter::StoredPlace& place);

  // The server confirmed the DELE of entry's message (an index from
  // takeStored or noteStored; -1 is ignored).
  void noteDeleted(int entry);

  // Flushes to disk the files that hold the taken entries' messages (those
  // that still exist): before a QUIT lets the server forget them. Returns
  // false with errno set if one could not be flushed.
  [[nodiscard]] bool syncTakenFiles();

  // A QUIT committed the session's deletions: removes the entries whose
  // DELE was confirmed, and with isMailboxDone every entry of the
  // mailbox. Removes the file once it holds no entry. Returns false with
  // errno set if the file could not be rewritten (the stale entries then
  // stay; they name messages that are no longer on the server).
  [[nodiscard]] bool commit(bool isMailboxDone);

  // How many messages takeStored passed over.
  int passedOver() const { return passedOver_; }
  // The record's path.
  const std::string& path() const { return path_; }

 private:
  enum class State { Foreign, Counting, Taken, Stored };
  struct Entry {
    std::string line;  // as in the file, with its "\n"
    State state = State::Foreign;
    std::string digest;
    long length = 0;
    std::string fileName;
    long offset = 0;
    bool isDeleted = false;  // its DELE was confirmed in this session
  };

  bool parseEntry(std::string_view text, Entry* entry) const;
  bool dropEntryAt(const Entry& place);
  bool dropEntriesNotInPacket();
  // Whether the packet still holds entry's message where it says.
  bool isInPacket(const Entry& entry) const;
  // Writes the entries that remain (or removes the file) and closes the
  // appending descriptor.
  bool rewrite();
  bool openForAppend();

  std::string directory_;
  std::string mailbox_;
  std::string path_;
  std::vector<Entry> entries_;
  UniqueFd appendFd_;
  long fileSize_ = 0;     // while appendFd_ is open
  long reservedEnd_ = 0;  // the space claimed ahead ends here
  bool canReserve_ = true;
  int passedOver_ = 0;
};
