#pragma once
// Where the reply packet lives: its directory, which becomes the current
// directory of the run, and the file name in it.

#include <optional>
#include <string>
#include <string_view>

struct PacketPath {
  std::string directory;  // up to (not including) the last "/" or "\"
  std::string fileName;   // what follows it
};

// Splits a reply-packet path at its last "/" or "\", whichever comes later.
// A path directly under the root ("/reply.zip") has the directory "/".
// Returns nullopt when the path has no separator or nothing follows the
// last one (it then names no file in a directory).
std::optional<PacketPath> splitPacketPath(std::string_view path);

// The path by which the archive programs reach the packet once the current
// directory is packetPath's directory: the path itself when it is absolute
// and split at a "/", else currentDirectory (absolute) + "/" + the file
// name. A relative path given on the command line would otherwise be taken
// relative to the directory the run has just changed into, and a file name
// that begins with "-" would be read as an option.
std::string archiveOperand(std::string_view path, const PacketPath& split,
                           const std::string& currentDirectory);
