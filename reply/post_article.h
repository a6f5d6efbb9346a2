#pragma once
// One news reply, to the POSTER command or to the first news destination
// that takes it.

#include <optional>
#include <string>

class FileStream;
class ReplyConnections;

// Sends the article of length bytes at file's position. Logs "posting
// article to <Newsgroups>". With poster set, pipes it to that command.
// Otherwise offers it to the news links in order, by POST (strategy not 0)
// or IHAVE with the article's Message-ID (strategy 0), until one takes it
// ("    posted to <host>" / "    pushed to <host>"); each destination that
// does not logs "    cannot post article to <host>:\n\t<reason>", and one
// whose connection failed during the transfer is given up for the run.
// True when a destination (or the command) took it. file stands at
// start + length afterwards in every case.
[[nodiscard]] bool postArticle(ReplyConnections& links, FileStream* file,
                               long length, int strategy,
                               const std::optional<std::string>& poster);
