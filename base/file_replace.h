#pragma once
// Crash-safe replacement of a whole file: the new contents go to a
// temporary file in the same directory, which is flushed to disk and then
// renamed over the file, and the directory entry is flushed too. A crash at
// any moment leaves the old or the new file complete, never a cut one.

#include <functional>
#include <string>
#include <string_view>

// How replaceFile writes the new file and treats the old one.
struct FileReplaceOptions {
  // Text mode writes every LF as CR LF; binary mode writes bytes unchanged.
  bool isBinary = false;
  // Keeps the previous file as "<path>.old" (a hard link, or a copy where
  // the file system has none). A missing file leaves no backup, and a
  // backup that cannot be made does not stop the replacement.
  bool keepsOld = false;
  // A path that is a symbolic link (a file in HOME that a dotfile manager
  // links, say) is replaced at its final target, in the target's directory,
  // and stays a link; the backup is still "<path>.old", made from the
  // target. Without it the link itself is replaced by a regular file.
  bool followsLinks = false;
};

// Replaces path by a file holding contents. A new file gets mode 0600; a
// replaced one keeps its permission bits. Returns true on success; false
// with errno set on failure (ELOOP for a chain of more than 40 links), and
// then path is as it was and no temporary file is left.
[[nodiscard]] bool replaceFile(const std::string& path,
                               std::string_view contents,
                               FileReplaceOptions options);

// As replaceFile, with the contents written by writeContents into the
// temporary file (opened in the mode of options); it returns false, with
// errno set, when a write failed, and the replacement then fails too. For
// contents too large to be held in memory at once.
class FileStream;
[[nodiscard]] bool replaceFileWith(
    const std::string& path,
    const std::function<bool(FileStream* file)>& writeContents,
    FileReplaceOptions options);

// fsync of the file or directory path. Returns false with errno set.
[[nodiscard]] bool syncPath(const std::string& path, bool isDirectory);

// fsync of the directory that holds path ("." for a bare name), so that a
// rename or a new entry there reaches the disk. Returns false with errno
// set.
[[nodiscard]] bool syncDirectoryOf(const std::string& path);
