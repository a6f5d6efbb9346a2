#pragma once
// The private directory a run unpacks the reply packet into: made with
// mkdtemp beside the packet (mode 0700, a name nobody else can know
// beforehand), so that no file of the packet directory (an incoming packet,
// the reader's own REPLIES) is ever mixed with the archive's members, and
// nothing the archive holds lands anywhere else. Removed with everything in
// it when the object goes.

#include <string>

class WorkDirectory {
 public:
  WorkDirectory() = default;
  // Removes the directory and what it holds (never following a link).
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

  // Makes a new directory "<parent>/.replyadd-XXXXXX". Returns false with
  // errno set when it cannot.
  [[nodiscard]] bool create(const std::string& parent);

  // Its path; empty before create().
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
