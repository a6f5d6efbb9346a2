#pragma once
// The choice of the reply message file that a new message is appended to:
// a fitting line of REPLIES, or a new file with a new REPLIES line.

#include <optional>
#include <string>
#include <string_view>

class FileStream;

// A REPLIES line keeps at most this many characters; the rest is dropped.
inline constexpr std::size_t kMaxRepliesLineChars = 511;

struct ReplyTarget {
  std::string baseName;  // the message file is baseName + ".msg"
  char type = 0;         // 'u', 'b' or 'B'
};

// Judges one REPLIES line, split as kelpie splits it (parseRepliesLine:
// base name, kind, type; only the type's first character counts). It fits
// news when the type is "B", or "u" with the kind "news" (any case); mail
// when the type is "b", or "u" with the kind "mail". A base name that could
// reach a file outside the packet directory ("..", a "/" or "\") does not
// fit. Returns the target the line names, or nullopt.
std::optional<ReplyTarget> fittingTarget(std::string_view line, bool news);

// Reads REPLIES (a text stream) to its end and returns the target: the last
// fitting line whose base name is "NEWS" (news) or "MAIL" (mail), any case,
// if there is one, else the first fitting line; nullopt if none fits.
std::optional<ReplyTarget> chooseReplyTarget(FileStream* replies, bool news);

// The target of a new REPLIES line: "NEWS" with type 'B' (news) or "MAIL"
// with 'b' (mail), or the first of NEWS1, NEWS2, ... (MAIL1, ...) when the
// file with ".msg" (any case) already exists in directory.
ReplyTarget newReplyTarget(bool news, const std::string& directory);

// The REPLIES line for target: "%s\t%s\t%c\n" with its base name, "news"
// or "mail", and its type.
std::string repliesLine(const ReplyTarget& target, bool news);
