/*
 * Picks the entry and message file that a new message goes to. A caller can scan the existing
 * lines with chooseReplyTarget, which judges each by fittingTarget, or have newReplyTarget make up
 * an unused name and repliesLine format its entry. Nothing here writes to a file.
 */
#include "tools/replyadd/reply_target.h"

#include <sys/stat.h>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/file_stream.h"
#include "base/format.h"
#include "packet/packet_lines.h"

namespace {

bool fileExists(const std::string& path) {
  struct stat info;
  // The name is resolved first, so that "news1.MSG" makes "NEWS1.msg" count as taken.
  return ::stat(resolveFileName(path).c_str(), &info) == 0;
}

}  // namespace

std::optional<ReplyTarget> fittingTarget(std::string_view line, bool news) {
  const std::optional<RepliesLine> fields = parseRepliesLine(line);
  if (!fields) return std::nullopt;
  const std::string& kind = fields->kind;
  // An empty type would give '\0' here, which fits neither news nor mail.
  const char letter = fields->type[0];
  const bool fits =
      news ? letter == 'B' ||
                 (letter == 'u' && equalsIgnoringAsciiCase(kind, "news"))
           : letter == 'b' ||
                 (letter == 'u' && equalsIgnoringAsciiCase(kind, "mail"));
  if (!fits) return std::nullopt;
  if (!isSafeFileName(fields->baseName)) return std::nullopt;
  return ReplyTarget{fields->baseName, letter};
}

std::optional<ReplyTarget> chooseReplyTarget(FileStream* replies, bool news) {
  const char* preferred = news ? "NEWS" : "MAIL";
  std::optional<ReplyTarget> chosen;
  std::string line;
  while (replies->readLine(&line, kMaxRepliesLineChars, /*textMode=*/true)) {
    std::optional<ReplyTarget> target = fittingTarget(line, news);
    if (!target) continue;
    // The first fitting line is only a fallback: X1, X2 gives X1, but X1, NEWS gives NEWS, and a
    // later NEWS replaces an earlier one.
    if (!chosen || equalsIgnoringAsciiCase(target->baseName, preferred))
      chosen = std::move(target);
  }
  return chosen;
}

ReplyTarget newReplyTarget(bool news, const std::string& directory) {
  const char* word = news ? "NEWS" : "MAIL";
  ReplyTarget target{word, news ? 'B' : 'b'};
  // With NEWS.msg and NEWS1.msg present, the loop stops at NEWS2.
  for (int counter = 1; fileExists(directory + "/" + target.baseName + ".msg");
       ++counter)
    target.baseName = formatString("%s%d", word, counter);
  return target;
}

std::string repliesLine(const ReplyTarget& target, bool news) {
  return formatString("%s\t%s\t%c\n", target.baseName.c_str(),
                      news ? "news" : "mail", target.type);
}
