#pragma once
// The texts the news engine shows, apart from any I/O so that tests can
// feed them numbers: the greeting as the status log shows it, the progress
// line, the statistics lines and the reason of a killed article.

#include <string>
#include <string_view>

// The greeting shown is cut to this many characters first.
inline constexpr std::size_t kGreetingShownChars = 450;
// Around "server": at most this many characters are shown before it...
inline constexpr std::size_t kGreetingLeadChars = 25;
// ...and at most this many in all ("..." at both cut ends).
inline constexpr std::size_t kGreetingLineChars = 60;
// The reason of a killed article is cut beyond this many characters.
inline constexpr std::size_t kKilledTextChars = 74;

// The greeting as the status log shows it: cut to kGreetingShownChars;
// when "server" (any letter case) occurs at position p > 25 the text
// starts at p - 25 with "..." over its first three characters; a rest
// longer than 60 characters is cut to 60, its last three being "...".
std::string shownGreeting(std::string_view greeting);

// The progress text: "(%05ldk)" while nothing is expected, "%6ld (%ld:
// %05ldk)" while the commands file is served, else "%3d%% (%ld: %05ldk)".
std::string progressText(long progressTotal, long processed, long articlesRead,
                         unsigned long kilobytes, bool commandsMode);

// The spinner's byte number tick % 8 (code page 437 box drawing), as the
// console shows it: one byte, or its UTF-8 form with utf8.
std::string spinnerText(unsigned tick, bool utf8);

// "%s: %ld article%s read" plus ", %ld article%s killed" when killed is
// not 0.
std::string articleCountLine(const char* programName, long read, long killed);
// "%s: %d thread%s %s connected successfully\n".
std::string connectedLine(const char* programName, int count);

// "%.80s:       %.80s" of programName and reason; a text longer than
// kKilledTextChars keeps its first 75 characters and gets "[..]".
std::string killedText(const char* programName, std::string_view reason);
