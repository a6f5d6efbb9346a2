#include "tools/gleaner/article_scan.h"

// The lines to test are found in the article as given ("Subject" keeps its
// capital S) and tested in a lower-cased copy. The tested lines form at
// most two runs (the header, the body) plus the Subject lines: one search
// over a whole run, with the pattern's anchors relaxed, rules out nearly
// every article at once; only a run where that search finds something is
// tested line by line, which alone decides.

#include "base/ascii.h"
#include "packet/packet_reader.h"
#include "score/pattern.h"

namespace {

// Whether one of the lines of text (pieces as linePieceLength cuts them,
// from the start of text) matches.
bool anyLineMatches(std::string_view text, Pattern* pattern) {
  if (!pattern->mayMatchWithin(text)) return false;
  while (!text.empty()) {
    const std::size_t length = linePieceLength(text, kMaxArticleLineBytes);
    if (pattern->search(text.substr(0, length))) return true;
    text.remove_prefix(length);
  }
  return false;
}

}  // namespace

void lowerCaseAscii(std::string* text) {
  for (char& c : *text) c = lowerAscii(c);
}

bool articleMatches(std::string_view article, Pattern* pattern,
                    const ArticleScope& scope, std::string* scratch) {
  if (pattern == nullptr) return false;
  scratch->resize(article.size());
  char* lowered = scratch->data();
  for (std::size_t i = 0; i < article.size(); ++i)
    lowered[i] = lowerAscii(article[i]);
  const std::string_view text(lowered, article.size());
  if (scope.scanHeader && scope.scanBody) return anyLineMatches(text, pattern);

  // The header ends before its first line that is a lone line feed; that
  // line belongs to the body.
  std::size_t bodyStart = 0;
  while (bodyStart < article.size()) {
    const std::string_view rest = article.substr(bodyStart);
    const std::size_t length = linePieceLength(rest, kMaxArticleLineBytes);
    const std::string_view line = rest.substr(0, length);
    if (line == "\n") break;
    // "Subject" exactly, capital S: the body scan takes the subject too.
    if (!scope.scanHeader && scope.scanBody && line.starts_with("Subject") &&
        pattern->search(text.substr(bodyStart, length)))
      return true;
    bodyStart += length;
  }
  if (scope.scanHeader && anyLineMatches(text.substr(0, bodyStart), pattern))
    return true;
  return scope.scanBody && anyLineMatches(text.substr(bodyStart), pattern);
}
