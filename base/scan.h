#pragma once
// scanf-style scanning with the suite's conventions, which differ from the C
// library's in one place: a bracket conversion ("%[^\t]") that matches an
// empty run still counts as a conversion, and fails only when the input has
// already ended.
//
// Directives:
//   white space   skips any run of white space, also none
//   other bytes   must match the input byte exactly ("%%" is a "%")
//   %s            skips white space, then takes a run of non-white bytes (1+)
//   %d %ld %u %lu skip white space, then an optional sign and digits (1+);
//                 a value out of range is clamped like strtol/strtoul
//   %[set] %[^set]  the longest run of bytes in (or not in) the set, possibly
//                 empty; "]" first in the set is a member, "a-z" a range
//   %c            exactly width bytes (default 1), no skipping
//   %n            stores the count of bytes consumed so far; not counted
//   %*...         scans without storing and is not counted
//   a width (%5s, %1[:!]) bounds the bytes a conversion takes.
//
// Targets: %s, %[ and %c store into std::string*, %d into int*, %ld into
// long*, %u into unsigned*, %lu into unsigned long*, %n into int*. A target
// of the wrong type, or a missing one, makes the scan fail with -2.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

using ScanTarget =
    std::variant<int*, long*, unsigned*, unsigned long*, std::string*>;

// The result of one scan.
struct ScanResult {
  // Assignments made; -1 if the input ended before the first conversion
  // (suppressed ones included) completed; -2 for a format or target fault.
  int assigned = 0;
  // Bytes consumed when the whole format matched to its end, else npos.
  std::size_t consumed = std::string_view::npos;
};

ScanResult scanTargets(std::string_view text, std::string_view format,
                       std::span<const ScanTarget> targets);

// Scans text by format into the targets; returns ScanResult::assigned.
template <typename... Targets>
int scanText(std::string_view text, std::string_view format,
             Targets*... targets) {
  const std::array<ScanTarget, sizeof...(Targets)> list{ScanTarget(targets)...};
  return scanTargets(text, format, list).assigned;
}
