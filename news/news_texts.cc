/*
 * Builds the short texts shown to the user: greeting excerpt, progress figures, spinner character,
 * count lines and kill notice. Each function works from its arguments and constant tables alone
 * and returns a new string, so calls may come in any order. Printing is left to the caller.
 */
#include "news/news_texts.h"

#include "base/ascii.h"
#include "base/format.h"

namespace {

// Code page 437's box-drawing characters, the spinner's eight positions.
constexpr unsigned char kSpinnerBytes[8] = {0xC4, 0xC0, 0xB3, 0xDA,
                                            0xC4, 0xBF, 0xB3, 0xD9};
// The same characters in UTF-8 (U+2500, U+2514, U+2502, U+250C, ...).
constexpr const char* kSpinnerUtf8[8] = {"\u2500", "\u2514", "\u2502",
                                         "\u250C", "\u2500", "\u2510",
                                         "\u2502", "\u2518"};

// Only the text is folded to lower case, so kWord must stay lower case. Gives the first match's
// offset: 5 for "News SERVER".
std::size_t findServerWord(std::string_view text) {
  static constexpr std::string_view kWord = "server";
  if (text.size() < kWord.size()) return std::string_view::npos;
  for (std::size_t p = 0; p + kWord.size() <= text.size(); ++p) {
    std::size_t i = 0;
    while (i < kWord.size() && lowerAscii(text[p + i]) == kWord[i]) ++i;
    if (i == kWord.size()) return p;
  }
  return std::string_view::npos;
}

}  // namespace

std::string shownGreeting(std::string_view greeting) {
  std::string text(greeting.substr(0, kGreetingShownChars));
  const std::size_t p = findServerWord(text);
  if (p == std::string_view::npos) return text;
  // Erasing leaves the word at offset kGreetingLeadChars; the dots then overwrite the first three
  // characters, so that constant must be at least 3 to keep the word intact.
  if (p > kGreetingLeadChars) {
    text.erase(0, p - kGreetingLeadChars);
    text.replace(0, 3, "...");
  }
  if (text.size() > kGreetingLineChars) {
    text.resize(kGreetingLineChars - 3);
    text += "...";
  }
  return text;
}

std::string progressText(long progressTotal, long processed, long articlesRead,
                         unsigned long kilobytes, bool commandsMode) {
  // Also keeps a zero total away from the division below.
  if (progressTotal == 0) return formatString("(%05luk)", kilobytes);
  if (commandsMode) {
    return formatString("%6ld (%ld: %05luk)", progressTotal, articlesRead,
                        kilobytes);
  }
  // Multiplying first keeps the fraction: 2 of 3 gives 200 / 3, shown as 66%.
  return formatString("%3d%% (%ld: %05luk)",
                      static_cast<int>(processed * 100 / progressTotal),
                      articlesRead, kilobytes);
}

std::string spinnerText(unsigned tick, bool utf8) {
  const unsigned i = tick % 8;
  if (utf8) return kSpinnerUtf8[i];
  return std::string(1, static_cast<char>(kSpinnerBytes[i]));
}

std::string articleCountLine(const char* programName, long read, long killed) {
  std::string line = formatString("%s: %ld article%s read", programName, read,
                                  read == 1 ? "" : "s");
  if (killed != 0) {
    line +=
        formatString(", %ld article%s killed", killed, killed == 1 ? "" : "s");
  }
  return line;
}

std::string connectedLine(const char* programName, int count) {
  return formatString("%s: %d thread%s %s connected successfully\n",
                      programName, count, count == 1 ? "" : "s",
                      count == 1 ? "was" : "were");
}

// The reason is copied because a string_view need not end in a null, which %s relies on unless its
// precision stops it first.
std::string killedText(const char* programName, std::string_view reason) {
  const std::string reasonText(reason);
  std::string text =
      formatString("%.80s:       %.80s", programName, reasonText.c_str());
  if (text.size() > kKilledTextChars) {
    // The text has at least this many characters here, so resize never pads it.
    text.resize(kKilledTextChars + 1);
    text += "[..]";
  }
  return text;
}
