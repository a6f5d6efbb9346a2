/*
 * Cuts the packet path at its last separator of either kind, then builds from the pieces a path
 * that still holds after the change of directory.
 */
#include "tools/replyadd/packet_path.h"

std::optional<PacketPath> splitPacketPath(std::string_view path) {
  std::size_t separator = path.find_last_of("/\\");
  if (separator == std::string_view::npos || separator + 1 == path.size())
    return std::nullopt;
  // A path directly under the root keeps the root as its directory.
  std::string_view directory =
      separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
  return PacketPath{std::string(directory),
                    std::string(path.substr(separator + 1))};
}

std::string archiveOperand(std::string_view path, const PacketPath& split,
                           const std::string& currentDirectory) {
  std::size_t separator = path.find_last_of("/\\");
  // A leading "/" guarantees that a separator was found, so the index is valid.
  if (!path.empty() && path[0] == '/' && path[separator] == '/')
    return std::string(path);
  std::string operand = currentDirectory;
  // The root already ends in "/", giving "/reply.zip" and not "//reply.zip".
  if (operand.empty() || operand.back() != '/') operand += '/';
  return operand + split.fileName;
}
