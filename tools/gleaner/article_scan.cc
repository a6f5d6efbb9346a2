#include "tools/gleaner/article_scan.h"

#include "packet/packet_reader.h"
#include "score/pattern.h"

void lowerCaseAscii(std::string* text) {
  for (char& c : *text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool articleMatches(std::string_view article, Pattern* pattern,
                    const ArticleScope& scope, std::string* scratch) {
  if (pattern == nullptr) return false;
  bool isInHeader = true;
  while (!article.empty()) {
    const std::size_t length = linePieceLength(article, kMaxArticleLineBytes);
    const std::string_view line = article.substr(0, length);
    article.remove_prefix(length);
    if (line == "\n") isInHeader = false;  // this line belongs to the body
    bool isTested;
    if (isInHeader) {
      // "Subject" exactly, capital S: the body scan takes the subject too.
      isTested =
          scope.scanHeader || (scope.scanBody && line.starts_with("Subject"));
    } else {
      isTested = scope.scanBody;
    }
    if (!isTested) continue;
    scratch->assign(line);
    lowerCaseAscii(scratch);
    if (pattern->search(*scratch)) return true;
  }
  return false;
}
