#pragma once
// Keeps the reply files of the packet directory as they were before the
// archive is unpacked into it, so that a run that fails later (a full disk,
// a broken archive, zip failing) can put the directory back: an unpacked
// "replies" left behind would make every later run wait for ever, and the
// next send run would send its messages again.
//
// begin() notes the names present and keeps a copy of every reply file in
// a hidden directory beside them (normally there is none: they are in the
// archive); rollback() removes the reply files that appeared since and puts the
// kept ones back; commit() drops what was kept. Files of other names that an
// archive may hold are not tracked. One thread uses it.

#include <set>
#include <string>
#include <vector>

class DirectoryJournal {
 public:
  explicit DirectoryJournal(std::string directory);
  // Rolls back unless committed.
  ~DirectoryJournal();
  DirectoryJournal(const DirectoryJournal&) = delete;
  DirectoryJournal& operator=(const DirectoryJournal&) = delete;

  // Notes the directory's reply files. Returns false with errno set when a
  // file cannot be kept; nothing is kept then and the directory is as it
  // was.
  [[nodiscard]] bool begin();

  // Puts the reply files back as begin() found them. Best effort: a step
  // that fails does not stop the others.
  void rollback();

  // Forgets what begin() kept.
  void commit();

 private:
  [[nodiscard]] bool keep(const std::string& name);
  void dropBackup();

  std::string directory_;
  bool isActive_ = false;
  std::set<std::string> before_;   // the reply file names begin() saw
  std::vector<std::string> kept_;  // those with a link or copy in backup_
  std::string backup_;             // the hidden directory, empty if none
};
