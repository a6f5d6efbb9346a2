#pragma once
// recaster: rewrites the SOUP packet of a directory in place so that readers
// without the binary encodings can read it. Areas of binary mail (encoding
// letter "b") become UNIX mailboxes ("m"), areas of binary news ("B") USENET
// batches ("u"); other areas stay as they are.

#include <string>

// Exit codes of recaster.
inline constexpr int kRecasterOk = 0;
// Another program works on the packet; nothing was touched.
inline constexpr int kRecasterInUse = 1;
inline constexpr int kRecasterFatal = 3;

// Converts the packet in directory and rewrites its AREAS; every message
// goes to standard error and begins with programName(). The converted files
// are written under temporary names and replace the message files and
// AREAS only after every area was converted, so a fatal error leaves the
// packet as it was. Returns kRecasterOk, or kRecasterFatal after a fatal
// error, or kRecasterInUse (with the message on standard error and no file
// touched) when another program holds the packet's lock
// (packet_directory_lock.h).
int recastPacket(const std::string& directory);
