#pragma once
// Packet files. Their names are looked up without regard to ASCII letter
// case: the reader and the companion programs spell them differently. The
// packet directory is shared with the reader and its tools, so a packet
// file is opened without following a symbolic link and only if it is a
// regular file: a link planted there never makes a program read or write
// the file it points to.

#include <errno.h>

#include <string>

// Returns path if that file exists; else the path of the one entry of its
// directory whose name equals path's last component ignoring ASCII case;
// else path unchanged (a new file is created with the caller's spelling).
std::string resolveFileName(const std::string& path);

// True if name may name a file inside the packet directory: not empty, not
// "." or "..", and without "/", "\" or NUL.
bool isSafeFileName(std::string_view name);

// How openPacketFile treats a missing and an existing file.
enum class PacketOpen {
  Existing,       // the file must exist
  CreateOrEmpty,  // created when missing, else emptied
  CreateOrKeep,   // created when missing, else opened as it is
};

// The errno of a packet file that is neither a regular file, a directory
// (EISDIR) nor a symbolic link (ELOOP). No open(2) of a local file gives it.
inline constexpr int kNotRegularFile = EMEDIUMTYPE;

// Opens path, a packet file, with flags (O_RDONLY, O_WRONLY or O_RDWR,
// optionally O_APPEND): never through a symbolic link, only a regular file.
// A file that is created is created exclusively (O_EXCL), with mode 0600.
// Returns the descriptor (close-on-exec), or -1 with errno set: ELOOP for a
// symbolic link, EISDIR for a directory, kNotRegularFile for any other file
// that is not regular (a FIFO, a device, a socket), else the system's code.
int openPacketFile(const std::string& path, int flags, PacketOpen how);

// Whether error is openPacketFile's refusal of a symbolic link (ELOOP) or
// of a file that is not regular (kNotRegularFile).
inline bool isRefusedPacketFile(int error) {
  return error == ELOOP || error == kNotRegularFile;
}

// The text that names what went wrong with a packet file: "a symbolic link,
// not followed" (ELOOP), "not a regular file" (kNotRegularFile), else the
// system's text for error.
std::string packetFileErrorText(int error);

// Shortens the packet file path (never through a link) to length. Returns
// false with errno set (as openPacketFile) on failure.
[[nodiscard]] bool truncatePacketFile(const std::string& path, long length);
