#pragma once
// Packet file names are looked up without regard to ASCII letter case: the
// reader and the companion programs spell them differently.

#include <string>

// Returns path if that file exists; else the path of the one entry of its
// directory whose name equals path's last component ignoring ASCII case;
// else path unchanged (a new file is created with the caller's spelling).
std::string resolveFileName(const std::string& path);

// True if name may name a file inside the packet directory: not empty, not
// "." or "..", and without "/", "\" or NUL.
bool isSafeFileName(std::string_view name);
