#pragma once
// Whether one news article matches gleaner's expression, line by line.

#include <string>
#include <string_view>

class Pattern;

// Article lines are read with a buffer of 5120 bytes: a longer line is
// tested in pieces of at most this many bytes, each as a line.
inline constexpr std::size_t kMaxArticleLineBytes = 5119;

// Which lines of an article are tested.
struct ArticleScope {
  bool scanHeader = true;
  bool scanBody = true;
};

// Tests the lines of article (header up to the first line that is a lone
// line feed, which begins the body) against pattern: header lines when
// scanHeader is on, else only the lines that begin with "Subject" when
// scanBody is on; body lines when scanBody is on. Each line is tested
// lower-cased, with its line feed. The first matching line decides. A null
// pattern matches nothing. Lines never run past the article's end.
// *scratch is working space kept between calls.
[[nodiscard]] bool articleMatches(std::string_view article, Pattern* pattern,
                                  const ArticleScope& scope,
                                  std::string* scratch);

// Lower-cases the ASCII letters of text in place.
void lowerCaseAscii(std::string* text);
