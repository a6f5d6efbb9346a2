#pragma once
// One article fetch as a record of its own: what to fetch and what the
// fetch brought, apart from the connection that carries it. The session
// keeps only what the server knows of that connection (the selected group,
// the article pointer); a worker that keeps several requests in flight
// holds one record per request, each with its own destination buffer.

#include <functional>
#include <optional>
#include <string>

#include "base/file_stream.h"

// fetchArticle. (clang-format mangles [[nodiscard]] enums.)
// clang-format off
enum class [[nodiscard]] FetchResult {
  Failed = 0,       // connection failure, aborted transfer, failed GROUP,
                    // or a 5xx answer
  Fetched = 1,      // the article is in the job's buffer, tell() bytes long
  Killed = 2,       // the header scored below the threshold; no BODY sent
  Unavailable = 3,  // the server answered 4xx (no such article, expired)
};
// clang-format on

// How header-first fetching scores an article: the sum of the scores of
// its header lines is compared with threshold. score must be safe to call
// from several threads at once.
struct Scorer {
  // An article whose header lines sum to less is killed.
  long threshold = 0;
  // The score of one header line of group, as received (CR and NUL
  // dropped, a stuffing dot removed, at most kNntpReplyChars characters).
  std::function<long(const std::string& group, const std::string& line)> score;
};

// One article request and its outcome. The fields above the line are the
// request, set by whoever hands the job out; fetchArticle fills the rest.
struct FetchJob {
  std::string group;
  long number = 0;
  // HEAD, then BODY only if the header is not killed; else ARTICLE.
  bool headFirst = false;
  // With headFirst: scores the header (none: nothing is killed). Must
  // outlive the fetch.
  const Scorer* scorer = nullptr;
  // Where the article goes (from position 0); none: the session's buffer.
  MemoryStream* buffer = nullptr;
  // Pipelined HEAD first: the header is in the buffer and kept, the BODY
  // request is the next one (set by NntpSession::readFetchAnswer).
  bool isBodyDue = false;
  // ---
  FetchResult result = FetchResult::Failed;
  // With scoring: the header line that pushed the sum below the threshold,
  // else the Subject line, cut to kNntpKillReasonChars ("" when neither).
  std::string killReason;
  // The text after "Xref: " of the article's first Xref header line, also
  // when the article was killed or its body failed.
  std::optional<std::string> xref;
};
