#pragma once
// The pure text work of the NNTP client, apart from any I/O so that tests
// can feed it lines: numbers in status lines, the NEWGROUPS command built
// from a time stamp, and the answer that says a posted article is a
// duplicate.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

// The numbers of a 211 answer to GROUP.
struct GroupNumbers {
  long count = 0;
  long first = 0;
  long last = 0;
};

// The code of a status line: its leading decimal number, read as atol
// reads it, so "2110 x" is 2110 (no 211) and a line without one is 0.
inline long statusCode(std::string_view reply) { return leadingNumber(reply); }

// The reply text after its first four characters (the code and one blank);
// empty for a shorter reply.
std::string_view replyText(std::string_view reply);

// Reads "%ld %ld %ld" from the text after the code of a 211 reply. Numbers
// the reply lacks stay 0, so a malformed reply describes an empty group.
GroupNumbers parseGroupReply(std::string_view reply);

// The command that lists the groups created since the previous time stamp
// (the time file's first line): "NEWGROUPS YYMMDD hhmmss GMT" when it begins
// with 14 decimal digits (YYYYMMDDhhmmss), else "LIST" (every group).
std::string newGroupsCommand(std::string_view previousStamp);
// The code the answer to newGroupsCommand(previousStamp) must have.
int newGroupsExpectedCode(std::string_view previousStamp);

// The first blank-delimited word of a DATE answer after its code
// ("111 19980807120000" gives "19980807120000"); nullopt when it has none.
std::optional<std::string> parseDateReply(std::string_view reply);

// The clock's time in UTC as "%Y%m%d%H%M%S" (fourteen digits).
std::string utcTimeStamp();

// True when the final answer to a posted article says that the server has
// it already: its own code is 435, or it is a 441 whose text opens with the
// code 435 ("441 435 Duplicate", as INN answers a repeated Message-ID).
// Any other answer, 437 (rejected) included, means no server holds the
// article, so it must stay queued: "441 437 Unwanted newsgroup" and
// "441 posting failed (code 435)" are false.
bool isAlreadyPosted(std::string_view reply);

// The group name of a LIST or NEWGROUPS line: the line up to its first
// blank.
std::string_view groupNameOf(std::string_view line);

// True when a CAPABILITIES list (its lines without the final ".") offers
// COMPRESS with the DEFLATE algorithm (RFC 8054 section 2.1): a line whose
// first word is "COMPRESS" and one of whose further words is "DEFLATE",
// letter case ignored (RFC 3977 section 3.3.1), blanks or tabs between.
bool offersCompressDeflate(const std::vector<std::string>& capabilities);

// True when a CAPABILITIES list has a line whose first word is keyword
// ("STARTTLS"), letter case ignored (RFC 3977 section 3.3.1).
bool offersCapability(const std::vector<std::string>& capabilities,
                      std::string_view keyword);
