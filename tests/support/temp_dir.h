#pragma once
// A temporary directory for a test, removed with its contents at the end.

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // Writes bytes to the file name (binary), replacing it.
  void write(const std::string& name, const std::string& bytes) const;
  // The whole file name (binary); empty if missing.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};
