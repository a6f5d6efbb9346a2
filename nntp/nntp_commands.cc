// The commands of NntpSession besides connecting and quitting: GROUP and
// NEXT (RFC 3977 sections 6.1.1, 6.1.4), ARTICLE, HEAD and BODY (6.2), XHDR
// and XOVER (RFC 2980 sections 2.6, 2.8), DATE, NEWGROUPS and LIST (RFC
// 3977 7.1, 7.3, 7.6.1), POST (6.3.1) and IHAVE (6.3.2), and CAPABILITIES
// (5.2) with COMPRESS DEFLATE (RFC 8054) when compression is asked for.
//
// Every command goes through NntpSession::command, so authentication on
// demand, the "fatal" rule for 5xx answers and its error texts hold for all
// of them. Data blocks are read with readBlockLine (a lone "." ends them, a
// doubled leading dot loses one) and the article of POST and IHAVE is sent
// by sendMessageBody, the sender shared with SMTP.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/file_replace.h"
#include "base/format.h"
#include "base/message_body.h"
#include "base/reply_lines.h"
#include "nntp/nntp_parse.h"
#include "nntp/nntp_session.h"

namespace {

// The bound in lines of a listing of the articles first to last.
std::size_t listingLines(long first, long last) {
  const long articles = last >= first ? last - first + 1 : 0;
  return static_cast<std::size_t>(articles + kNntpListingSlackLines);
}

// Only "no such article" (423 by number, 430 by identifier) says the
// article is gone; any other answer (400, 411, 412, 480, a refused
// login, ...) says nothing about it, so it must stay unread.
FetchResult unfetchedResult(const std::string& reply) {
  const long code = statusCode(reply);
  return code == 423 || code == 430 ? FetchResult::Unavailable
                                    : FetchResult::Failed;
}

// Replaces path by a file holding line in text mode, crash-safe (see
// base/file_replace.h), at its target if it is a link (a file in HOME may
// be one on purpose). Silent: a file that cannot be written stays as it
// was.
void replaceTextFile(const std::string& path, const std::string& line) {
  (void)replaceFile(path, line + "\n",
                    FileReplaceOptions{.followsLinks = true});  // silent
}

// The first line of a text file, or "" when it cannot be read.
std::string firstLineOf(const std::string& path) {
  FileStream file;
  std::string line;
  if (!file.open(path.c_str(), FileStream::kRead, false, false)) return line;
  if (!file.readLine(&line, kNntpTimeStampChars, true)) line.clear();
  file.close();
  return line;
}

}  // namespace

SelectResult NntpSession::selectGroup(std::string_view group, long* count,
                                      long* first, long* last) {
  currentGroup_.assign(group);
  currentArticle_ = -1;
  std::string reply;
  const std::string text = formatLimited("GROUP %s", currentGroup_.c_str());
  const bool isSelected = command(text, &reply, kNntpReplyChars, 211);
  return takeGroupReply(text, reply, isSelected, count, first, last);
}

bool NntpSession::sendGroupRequest(std::string_view group) {
  currentGroup_.assign(group);
  currentArticle_ = -1;
  const std::string text = formatLimited("GROUP %s", currentGroup_.c_str());
  if (isOneLine(text)) {
    if (engine_.send(text)) return true;
    setError("%s:  cannot transmit", text.c_str());
  }
  currentGroup_.clear();
  return false;
}

SelectResult NntpSession::readGroupAnswer() {
  const std::string text = formatLimited("GROUP %s", currentGroup_.c_str());
  std::string reply;
  if (!engine_.readStatus(&reply, kNntpReplyChars)) {
    setError("%s:  no reply", text.c_str());
    currentGroup_.clear();
    return SelectResult::Failed;
  }
  const bool isSelected = judgeReply(text, reply, 211);
  return takeGroupReply(text, reply, isSelected, nullptr, nullptr, nullptr);
}

bool NntpSession::dropFetchAnswer() {
  // The text stays that of the GROUP: it says why the worker stops.
  const std::string groupError = errorText_;
  std::string reply;
  bool isInStep = engine_.readStatus(&reply, kNntpReplyChars);
  if (isInStep) {
    const long code = statusCode(reply);
    (void)buffer_.cut(0);
    // Only these answers bring data lines.
    if (code >= 220 && code <= 222)
      isInStep = readBodyLines(&buffer_) == FetchResult::Fetched;
  }
  errorText_ = groupError;
  return isInStep;
}

SelectResult NntpSession::takeGroupReply(const std::string& text,
                                         const std::string& reply,
                                         bool isSelected, long* count,
                                         long* first, long* last) {
  if (!isSelected) {
    currentGroup_.clear();
    if (reply.empty()) return SelectResult::Failed;
    return statusCode(reply) == 411 ? SelectResult::NoSuchGroup
                                    : SelectResult::Refused;
  }
  const GroupNumbers numbers = parseGroupReply(reply);
  const auto isHeld = [](long n) {
    return n >= 0 && n <= kNntpMaxArticleNumber;
  };
  if (!isHeld(numbers.count) || !isHeld(numbers.first) ||
      !isHeld(numbers.last)) {
    // Numbers the newsrc cannot hold would make the walk over the group
    // endless (or overflow it).
    setError("%s:  article numbers out of range (%s)", text.c_str(),
             reply.c_str());
    currentGroup_.clear();
    return SelectResult::Refused;
  }
  firstArticle_ = numbers.first;
  lastArticle_ = numbers.last;
  if (count != nullptr) *count = numbers.count;
  if (first != nullptr) *first = numbers.first;
  if (last != nullptr) *last = numbers.last;
  return SelectResult::Selected;
}

NextResult NntpSession::next(long* number) {
  std::string reply;
  if (command("NEXT", &reply, kNntpReplyChars, 223)) {
    currentArticle_ = leadingNumber(replyText(reply));
    *number = currentArticle_;
    return NextResult::Stepped;
  }
  currentArticle_ = lastArticle_;
  *number = lastArticle_;
  return statusCode(reply) == 421 ? NextResult::NoNext : NextResult::Failed;
}

bool NntpSession::readCapabilities(std::vector<std::string>* capabilities) {
  const ReplyRead read = engine_.readBlock(
      kNntpReplyChars,
      ReplyBound{kNntpCapabilityLines,
                 kNntpCapabilityLines * (kNntpReplyChars + 1)},
      capabilities);
  if (read == ReplyRead::Answered) return true;
  setError("CAPABILITIES aborted");
  return false;
}

bool NntpSession::negotiateCompression() {
  std::string reply;
  // Not through command(): a login after a 480 here would come before
  // MODE READER, which must not follow a login (RFC 4643 section 2.2).
  if (engine_.request("CAPABILITIES", &reply, kNntpReplyChars) !=
      ReplyRead::Answered) {
    setError("CAPABILITIES:  no reply");
    return false;
  }
  // A server without the command has no compression either, nor one
  // that asks for a login first: as without compression.
  if (statusCode(reply) != 101) return enterReaderMode();
  std::vector<std::string> capabilities;
  if (!readCapabilities(&capabilities)) return false;
  // A server that lists READER serves readers as it is (RFC 3977 section
  // 5.3): MODE READER would cost a round trip for nothing. One that
  // switches modes (MODE-READER) lists what the reader mode offers only
  // after the switch.
  if (!offersCapability(capabilities, "READER")) {
    if (!enterReaderMode()) return false;
    if (offersCapability(capabilities, "MODE-READER")) {
      if (!command("CAPABILITIES", &reply, kNntpReplyChars, 101))
        return !reply.empty();
      if (!readCapabilities(&capabilities)) return false;
    }
  }
  if (!offersCompressDeflate(capabilities)) return true;
  // Not pipelined (RFC 8054 section 2.2.2): the answer decides how every
  // byte after it is read.
  if (!command("COMPRESS DEFLATE", &reply, kNntpReplyChars, 206))
    return !reply.empty();  // refused (403, 502, ...): on uncompressed
  if (!socket_.startCompression()) {
    // The server compresses from here on: nothing else can be read.
    setError("COMPRESS DEFLATE:  %s", systemErrorText(errno).c_str());
    return false;
  }
  return true;
}

bool NntpSession::writeBufferLine(std::string* line) {
  line->push_back('\n');  // one write per line, without a copy
  const bool isWritten = buffer_.write(line->data(), line->size()) ==
                         static_cast<ssize_t>(line->size());
  line->pop_back();
  return isWritten;
}

FetchResult NntpSession::fetchArticle(FetchJob* job) {
  job->killReason.clear();
  job->xref.reset();
  job->result = FetchResult::Failed;
  if (currentGroup_ != job->group &&
      selectGroup(job->group) != SelectResult::Selected) {
    return job->result;
  }
  MemoryStream* buffer = job->buffer != nullptr ? job->buffer : &buffer_;
  (void)buffer->cut(0);  // also gives up a temporary file of a large one
  std::string reply;
  const std::string text =
      formatLimited("%s %ld", job->headFirst ? "HEAD" : "ARTICLE", job->number);
  if (!command(text, &reply, kNntpReplyChars, job->headFirst ? 221 : 220)) {
    job->result = unfetchedResult(reply);
    return job->result;
  }
  currentArticle_ = job->number;
  bool hasBody = false;
  job->result = readHeader(job, buffer, &hasBody);
  if (job->result == FetchResult::Fetched && hasBody)
    job->result = readBody(*job, buffer);
  return job->result;
}

std::string NntpSession::fetchCommand(const FetchJob& job) {
  const char* word = job.isBodyDue   ? "BODY"
                     : job.headFirst ? "HEAD"
                                     : "ARTICLE";
  return formatLimited("%s %ld", word, job.number);
}

FetchResult NntpSession::fetchAfterLogin(FetchJob* job) {
  loginFailure_ = LoginFailure::None;
  job->isBodyDue = false;
  job->result = FetchResult::Failed;
  std::string reply = std::exchange(loginReply_, std::string());
  if (!authenticate(&reply, kNntpReplyChars)) return job->result;
  sendsBefore_ = 1;
  return fetchArticle(job);
}

bool NntpSession::sendFetchRequest(const FetchJob& job) {
  const std::string text = fetchCommand(job);
  if (engine_.send(text)) return true;
  setError("%s:  cannot transmit", text.c_str());
  return false;
}

FetchAnswer NntpSession::readFetchAnswer(FetchJob* job) {
  job->result = FetchResult::Failed;
  const std::string text = fetchCommand(*job);
  const int expected = job->isBodyDue ? 222 : job->headFirst ? 221 : 220;
  std::string reply;
  if (!engine_.readStatus(&reply, kNntpReplyChars)) {
    setError("%s:  no reply", text.c_str());
    return FetchAnswer::Done;
  }
  if (statusCode(reply) == 480) {
    loginReply_ = reply;
    return FetchAnswer::LoginWanted;
  }
  if (!judgeReply(text, reply, expected)) {
    job->result = unfetchedResult(reply);
    return FetchAnswer::Done;
  }
  currentArticle_ = job->number;
  MemoryStream* buffer = job->buffer != nullptr ? job->buffer : &buffer_;
  if (job->isBodyDue) {
    job->result = readBodyLines(buffer);
    return FetchAnswer::Done;
  }
  job->killReason.clear();
  job->xref.reset();
  (void)buffer->cut(0);
  bool hasBody = false;
  job->result = readHeader(job, buffer, &hasBody);
  if (job->result != FetchResult::Fetched || !hasBody) return FetchAnswer::Done;
  if (job->headFirst) {
    job->isBodyDue = true;  // kept: the body is asked for next
    return FetchAnswer::BodyDue;
  }
  job->result = readBodyLines(buffer);
  return FetchAnswer::Done;
}

// Reads the header of a HEAD or ARTICLE answer into the buffer, scoring
// (HEAD only) and keeping the first Xref line, then goes on with the body
// when the article is not killed. The server dot-stuffs the header lines
// of ARTICLE as it does those of HEAD, so both lose a doubled leading dot;
// keeping it would store a header line the article never had.
FetchResult NntpSession::readHeader(FetchJob* job, MemoryStream* buffer,
                                    bool* hasBody) {
  *hasBody = false;
  const Scorer* scorer = job->headFirst ? job->scorer : nullptr;
  const long threshold = scorer != nullptr ? scorer->threshold : 0;
  int64_t sum = 0;  // 64 bits: many large scores cannot overflow
  bool isReasonSaved = false;
  bool isComplete = false;
  // ARTICLE only: the answer ended before the empty line, so the article
  // has a header and no body, and nothing more may be read.
  bool hasEnded = false;
  // ARTICLE only: the empty line after the header is in the buffer.
  bool hasBlankLine = false;
  std::string line;  // the header line as scoring sees it
  for (;;) {
    const long lineStart = buffer->tell();
    const BlockLine kind =
        copyBlockLine(&socket_, buffer, &line, kNntpReplyChars);
    if (kind == BlockLine::Broken) break;
    if (kind == BlockLine::Unstored) {
      setError("HEAD/ARTICLE:  cannot store article: %s",
               systemErrorText(errno).c_str());
      return FetchResult::Failed;
    }
    if (kind == BlockLine::End) {
      isComplete = true;
      hasEnded = !job->headFirst;
      break;
    }
    if (!job->headFirst && buffer->tell() - lineStart == 1) {
      isComplete = true;
      hasBlankLine = true;
      break;
    }
    if (scorer != nullptr) {
      const int64_t before = sum;
      sum += scorer->score(job->group, line);
      if ((before >= threshold && sum < threshold) ||
          (!isReasonSaved && startsWithIgnoringAsciiCase(line, "subject:"))) {
        job->killReason = line.substr(0, kNntpKillReasonChars);
        isReasonSaved = true;
      }
    }
    if (!job->xref && startsWithIgnoringAsciiCase(line, "xref: "))
      job->xref = line.substr(6);
  }
  // A header cut off by a broken connection is no ground for a kill: the
  // lines that did not arrive might have saved the article.
  if (!isComplete) {
    setError("HEAD/ARTICLE aborted");
    return FetchResult::Failed;
  }
  if (sum < threshold) return FetchResult::Killed;
  if (!hasBlankLine && buffer->putChar('\n') != 1) {
    setError("HEAD/ARTICLE:  cannot store article: %s",
             systemErrorText(errno).c_str());
    return FetchResult::Failed;
  }
  *hasBody = !hasEnded;
  return FetchResult::Fetched;
}

FetchResult NntpSession::readBody(const FetchJob& job, MemoryStream* buffer) {
  if (job.headFirst) {
    std::string reply;
    const std::string text = formatLimited("BODY %ld", job.number);
    if (!command(text, &reply, kNntpReplyChars, 222)) {
      return unfetchedResult(reply);
    }
    currentArticle_ = job.number;
  }
  return readBodyLines(buffer);
}

FetchResult NntpSession::readBodyLines(MemoryStream* buffer) {
  for (;;) {
    const BlockLine kind = copyBlockLine(&socket_, buffer, nullptr, 0);
    if (kind == BlockLine::End) return FetchResult::Fetched;
    if (kind == BlockLine::Broken) {
      setError("BODY/ARTICLE aborted");
      return FetchResult::Failed;
    }
    if (kind == BlockLine::Unstored) {
      setError("BODY/ARTICLE:  cannot store article: %s",
               systemErrorText(errno).c_str());
      return FetchResult::Failed;
    }
  }
}

bool NntpSession::xhdr(std::string_view header, long first, long last,
                       const XhdrCallback& callback) {
  std::string line;
  const std::string headerName(header);
  const std::string text =
      formatLimited("XHDR %s %ld-%ld", headerName.c_str(), first, last);
  // A server without XHDR is treated as having nothing to list.
  if (!command(text, &line, kNntpXhdrChars, 221)) return true;
  (void)callback(XhdrKind::First, formatString("%ld", first));
  (void)callback(XhdrKind::Group, currentGroup_);
  const std::size_t lines = listingLines(first, last);
  const ReplyRead read = engine_.readBlock(
      kNntpXhdrChars, ReplyBound{lines, lines * (kNntpXhdrChars + 1)},
      [&callback](std::string_view listed) {
        return callback(XhdrKind::Line, listed);
      });
  if (read == ReplyRead::Broken) setError("XHDR aborted");
  if (read == ReplyRead::TooLarge) setError("XHDR:  listing too long");
  return read == ReplyRead::Answered;
}

bool NntpSession::xover(long first, long last) {
  (void)buffer_.cut(0);
  std::string text;
  if (first < last) {
    text = formatLimited("XOVER %ld-%ld", first, last);
  } else if (first == 0) {
    return true;  // nothing to list
  } else {
    text = formatLimited("XOVER %ld-", first);  // open range
  }
  std::string line;
  if (!command(text, &line, kNntpReplyChars, 224)) return false;
  const std::size_t lines = listingLines(first, last);
  const ReplyBound bound{
      lines, std::min(lines * (kNntpReplyChars + 1), kNntpOverviewBytes)};
  std::string copy;  // one buffer for every line
  int storeError = 0;
  // Lines are read one character past their limit, so that a longer one
  // is seen as such rather than cut.
  const ReplyRead read = engine_.readBlock(
      kNntpOverviewLineChars + 1, bound,
      [this, &copy, &storeError](std::string_view listed) {
        if (listed.size() > kNntpOverviewLineChars) return false;
        copy.assign(listed);
        if (writeBufferLine(&copy)) return true;
        storeError = errno;  // a full disk under the spill file
        return false;
      });
  if (storeError != 0) {
    setError("XOVER:  cannot store listing: %s",
             systemErrorText(storeError).c_str());
    socket_.close();  // the rest of the listing would answer the next command
    return false;
  }
  if (read == ReplyRead::TooLarge || read == ReplyRead::Stopped) {
    setError("XOVER:  listing too long");
    socket_.close();  // the rest of the listing would answer the next command
    return false;
  }
  if (read != ReplyRead::Answered) {
    setError("XOVER aborted");
    return false;
  }
  return true;
}

bool NntpSession::listNewGroups(const std::string& timeFile,
                                bool updateTimeFile) {
  (void)buffer_.cut(0);
  std::string copy;
  return listNewGroups(timeFile, updateTimeFile,
                       [this, &copy](std::string_view name) {
                         copy.assign(name);
                         (void)writeBufferLine(&copy);
                       });
}

bool NntpSession::listNewGroups(const std::string& timeFile,
                                bool updateTimeFile,
                                const GroupNameConsumer& each) {
  std::string line;
  std::optional<std::string> stamp;
  if (command("DATE", &line, kNntpReplyChars, 111))
    stamp = parseDateReply(line);
  if (!stamp) stamp = utcTimeStamp();

  const std::string previous = firstLineOf(timeFile);
  if (!command(newGroupsCommand(previous), &line, kNntpReplyChars,
               newGroupsExpectedCode(previous))) {
    return false;
  }
  // Each name goes on as it arrives: a listing of millions of groups is
  // never held here.
  bool isComplete = false;
  for (;;) {
    const BlockLine kind = readBlockLine(&socket_, &line, kNntpReplyChars);
    if (kind == BlockLine::Broken) break;
    if (kind == BlockLine::End) {
      isComplete = true;
      break;
    }
    each(groupNameOf(line));
  }
  if (!isComplete) {
    // The stamp is kept: the next run lists the groups that did not arrive.
    setError("LIST/NEWGROUPS aborted");
    return false;
  }
  if (updateTimeFile) replaceTextFile(timeFile, *stamp);
  return true;
}

PostResult NntpSession::post(FileStream* source, long length,
                             std::string_view addedHeader) {
  const long start = source->tell();
  std::string reply;
  if (!command("POST", &reply, kNntpReplyChars, 340)) {
    (void)source->seek(start + length, 0);
    return PostResult::Failed;
  }
  const bool isSent = sendMessageBody(&socket_, source, length, addedHeader,
                                      HeaderFilter::KeepAll) == BodySent::Sent;
  if (finishArticle(isSent, &reply, 240)) return PostResult::Done;
  // Also without an answer (the connection broke): "POST:  " and Failed.
  if (statusCode(reply) == 441) {
    setError("POST:  article not accepted by server; not posted\n\t(%s)",
             reply.c_str());
  } else {
    setError("POST:  %s", reply.c_str());
  }
  // A duplicate is on the server already: done, not to be offered again.
  if (isAlreadyPosted(reply)) return PostResult::Done;
  return reply.empty() ? PostResult::Failed : PostResult::Refused;
}

PostResult NntpSession::ihave(FileStream* source, long length,
                              std::string_view messageId,
                              std::string_view addedHeader) {
  const long start = source->tell();
  if (messageId.empty()) {
    // IHAVE needs an identifier; the article may still go elsewhere by POST.
    setError("IHAVE:  article has no Message-ID");
    (void)source->seek(start + length, 0);
    return PostResult::Refused;
  }
  std::string reply;
  const std::string id(messageId);
  if (!command(formatLimited("IHAVE %s", id.c_str()), &reply, kNntpReplyChars,
               335)) {
    (void)source->seek(start + length, 0);  // skip the article
    return statusCode(reply) == 435 ? PostResult::Done : PostResult::Failed;
  }
  const bool isSent = sendMessageBody(&socket_, source, length, addedHeader,
                                      HeaderFilter::KeepAll) == BodySent::Sent;
  if (finishArticle(isSent, &reply, 235)) return PostResult::Done;
  return reply.empty() ? PostResult::Failed : PostResult::Refused;
}
