#pragma once
// A packet file that is written completely or not at all. Either a
// temporary file that replaces its target only when commit() renames it
// (and is removed otherwise), or an existing file that is appended to and
// cut back to its old length (removed, if this object created it) unless
// keep() is called. Writes go through a buffer; the first failure is kept,
// later writes do nothing. One thread uses it.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/file_stream.h"

class OutputFile {
 public:
  OutputFile() = default;
  // Undoes whatever was not committed or kept (see discard).
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates a new temporary file (mode 0600) named namePrefix, a dot and
  // six random characters (mkstemp): never an existing file, so nothing
  // planted under a predictable name is written. name() is its path.
  // Returns false with errno set if it cannot be created.
  [[nodiscard]] bool createTemporary(const std::string& namePrefix);

  // Opens the packet file name for appending, creating it (exclusively,
  // mode 0600) if it does not exist; never through a symbolic link, and
  // only a regular file (openPacketFile, base/file_names.h). Returns false
  // with errno set if it cannot be opened.
  [[nodiscard]] bool openForAppend(const std::string& name);

  // Appends bytes. Returns false, with errorNumber() set, once any write
  // failed.
  [[nodiscard]] bool append(std::string_view bytes);

  // Writes the buffered bytes to the file. Returns as append.
  [[nodiscard]] bool flush();

  // Temporary file: flushes, forces the bytes to disk and closes it, still
  // under its temporary name. Returns as append.
  [[nodiscard]] bool complete();

  // Temporary file, after complete(): renames it over target. Returns false
  // with errorNumber() set if the rename failed; the file then stays
  // temporary. The directory entry is not yet forced to disk (see
  // syncDirectory).
  [[nodiscard]] bool commit(const std::string& target);

  // Appended file: flushes and closes it, keeping what was appended.
  // Returns as append; a failed flush cuts the file back as discard does.
  [[nodiscard]] bool keep();

  // Undoes the file: a temporary file is removed; an appended one is cut
  // back to its length at opening, or removed if it was created. Keeps
  // errno. Does nothing once committed, kept or discarded.
  void discard();

  bool isOpen() const { return state_ != State::Closed; }
  const std::string& name() const { return name_; }
  // The name as given to createTemporary (without the random part) or
  // openForAppend: the name messages show.
  const std::string& givenName() const { return givenName_; }
  // The errno of the first failed write, flush, sync or rename; 0 if none.
  int errorNumber() const { return errorNumber_; }

  // Bytes buffered before a write to the file.
  static constexpr std::size_t kBufferBytes = 256 * 1024;

 private:
  enum class State { Closed, Temporary, Completed, Appending };

  // A file stream that can start writing its bytes to disk early.
  class Stream : public FileStream {
   public:
    // Starts the writeback of count bytes from offset without waiting for
    // it, so that the sync() at completion waits for little more than the
    // last bytes. Failures are left to that sync() to report.
    void startWriteback(long offset, std::size_t count);
    // Takes the new file fd, created as name, open for writing.
    void adoptNew(int fd, const std::string& name) {
      adopt(fd, name, kWrite, true);
    }
  };

  bool fail();
  // Writes count bytes to the file; returns as FileStream::write.
  ssize_t writeThrough(const char* data, std::size_t count);

  Stream file_;
  State state_ = State::Closed;
  std::string name_;
  std::string givenName_;
  std::string pending_;
  long originalSize_ = 0;
  bool wasCreated_ = false;
  int errorNumber_ = 0;
};

// Forces the directory entries of directory (renames, new files) to disk.
// Returns false with errno set on failure.
[[nodiscard]] bool syncDirectory(const std::string& directory);
