#pragma once
// The program's version: the usage text and the start log show
// kVersionString, and posted articles name the program in kNewsreaderHeader.

#include <string_view>

// The program and version without the build tag. A macro so that the
// constants below are built from it at compile time.
#define KELPIE_PROGRAM_VERSION "Kelpie v1.2.9.29Beta [95/NT]"

inline constexpr const char* kVersionString =
    KELPIE_PROGRAM_VERSION " (qz080798)";

// The X-Newsreader header line that POST and IHAVE put into every article
// just before the empty line that ends its header.
inline constexpr std::string_view kNewsreaderHeader =
    "X-Newsreader: " KELPIE_PROGRAM_VERSION;
