#include "reply/post_article.h"

#include "base/file_stream.h"
#include "base/format.h"
#include "base/program.h"
#include "packet/report_writer.h"
#include "reply/pipe_command.h"
#include "reply/replies_file.h"
#include "reply/reply_connections.h"
#include "run/version.h"

namespace {

// Offers the article to news destination i; true if it took it. *reason
// gets why not.
bool offerArticle(ReplyConnections& links, int i, FileStream* file, long length,
                  int strategy, std::string* reason) {
  if (!links.waitFor(ReplyConnections::kFirstNewsLink + i)) {
    *reason = "not connected";
    return false;
  }
  NntpSession& session = links.news(i);
  PostResult result = PostResult::Failed;
  if (strategy != 0) {
    result = session.post(file, length, kNewsreaderHeader);
  } else {
    const std::string id = findHeader(file, "Message-ID", length).value_or("");
    result = session.ihave(file, length, id, kNewsreaderHeader);
  }
  if (result == PostResult::Done) return true;
  if (result == PostResult::Failed) links.giveUpNews(i);
  *reason = session.errorText();
  return false;
}

}  // namespace

bool postArticle(ReplyConnections& links, FileStream* file, long length,
                 int strategy, const std::optional<std::string>& poster) {
  (void)links.waitFor(ReplyConnections::kFirstNewsLink);
  const std::string groups =
      findHeader(file, "Newsgroups", length).value_or("");
  // The first line waits for the first answer, so that both leave in one
  // write each to the log and the console (two lines per article add up
  // over thousands of articles).
  std::string entries = formatLimited("%s: posting article to %s\n",
                                      programName(), groups.c_str());
  const long start = file->tell();
  bool ok = false;
  if (poster) {
    report().logEntries(true, entries);  // the command may log its own
    ok = pipeToCommand(file, length, *poster);
  } else {
    const bool isPush = strategy == 0;
    for (int i = 0; i < links.newsCount() && !ok; ++i) {
      (void)file->seek(start, 0);
      std::string reason;
      ok = offerArticle(links, i, file, length, strategy, &reason);
      if (ok) {
        entries += formatLimited("    %s to %s\n", isPush ? "pushed" : "posted",
                                 links.newsHost(i).c_str());
      } else {
        entries += formatLimited("    cannot %s article to %s:\n\t%s\n",
                                 isPush ? "push" : "post",
                                 links.newsHost(i).c_str(), reason.c_str());
      }
      report().logEntries(true, entries);
      entries.clear();
    }
    if (!entries.empty()) report().logEntries(true, entries);  // no server
  }
  (void)file->seek(start + length, 0);
  return ok;
}
