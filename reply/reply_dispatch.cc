#include "reply/reply_dispatch.h"

// How it works: one pass over REPLIES. Each line names a message file and
// its form: batch ("u", a "#! rnews N" line before each message; for mail
// "#! rmail N" too) or binary ("b" mail, "B" news; a 4-byte big-endian
// length before each). Every message whose delivery is confirmed goes into
// the progress record (SentRecord) at once, and a message the record holds
// is never sent again, so a failed message holds back nothing after it:
// the file goes on, and only what did not go out is sent by the next run.
// A file is deleted once every message in it is sent. At the end REPLIES is
// rewritten to hold exactly the lines still to send (lines that an
// offline reader appended meanwhile are kept as they are).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/file_replace.h"
#include "base/file_stream.h"
#include "base/program.h"
#include "packet/report_writer.h"
#include "reply/post_article.h"
#include "reply/replies_file.h"
#include "reply/reply_connections.h"
#include "reply/send_mail.h"
#include "reply/sent_record.h"

namespace {

bool hasHost(const ServerUrl& url) { return url.host && !url.host->empty(); }

// What one send run works with.
struct SendRun {
  ReplyConnections& links;
  const RunOptions& options;
  int strategy;
  std::optional<std::string> mailer;
  std::optional<std::string> poster;
  SentRecord& record;
  // A delivery could not be recorded: nothing more is sent, because a
  // message sent now might go again with the next run.
  bool isStopped = false;
};

enum class Form { Batch, Binary };

// Opens a reply message file. Only a file that does not exist counts as
// sent (an earlier run sent it and was ended before it rewrote REPLIES):
// *isGone. Any other failure keeps the reply, a symbolic link (whose target
// is nobody's reply) included.
bool openReplyFile(FileStream* file, const std::string& name, bool* isGone) {
  *isGone = false;
  if (file->openPacketFile(name, FileStream::kRead, true, PacketOpen::Existing))
    return true;
  if (errno == ENOENT) {
    report().logLine(true, "%s: cannot open file %s\n", programName(),
                     name.c_str());
    *isGone = true;
    return false;
  }
  report().logLine(true, "%s: cannot open file %s: %s\n", programName(),
                   name.c_str(), std::strerror(errno));
  report().setReportWanted();
  return false;
}

// Reads the next message's length; false at the end of the file. A batch
// header that is not one sets *isMalformed.
bool nextMessage(FileStream* file, Form form, bool acceptRmail, long* length,
                 bool* isMalformed) {
  if (form == Form::Binary) return readFrameLength(file, length);
  std::string line;
  if (!file->readLine(&line, kMaxRepliesLineChars, true)) return false;
  const std::optional<long> parsed = parseBatchHeader(line, acceptRmail);
  if (!parsed) {
    report().logLine(true, "%s: malformed reply file\n", programName());
    *isMalformed = true;
    return false;
  }
  *length = *parsed;
  return true;
}

// A message that reaches past the end of its file is not sent in part.
// The length is compared with what is left, which cannot overflow.
bool isWhole(FileStream* file, long length) {
  if (length <= file->size() - file->tell()) return true;
  report().logLine(true, "%s: ill reply file: %s\n", programName(),
                   file->name().c_str());
  report().setReportWanted();
  return false;
}

// A read that failed looks like the end of the file to the readers above;
// the messages after it were never sent, so the file must stay.
bool wasReadToTheEnd(const FileStream& file) {
  if (file.readError() == 0) return true;
  report().logLine(true, "%s: cannot read file %s: %s\n", programName(),
                   file.name().c_str(), std::strerror(file.readError()));
  report().setReportWanted();
  return false;
}

// Notes a confirmed delivery in the record (not with -r, which leaves the
// packet directory as it is). False, after saying why, when it could not.
bool recordSent(SendRun& run, const SentMessage& message) {
  if (run.options.readOnly || run.record.add(message)) return true;
  report().logLine(true, "%s: cannot write file %s: %s\n", programName(),
                   run.record.path().c_str(), std::strerror(errno));
  report().setReportWanted();
  run.isStopped = true;
  return false;
}

// Sends the message of length bytes at file's position, unless the record
// says it went out before. True when it is sent now or was sent then;
// afterwards the file stands after the message.
bool sendMessage(SendRun& run, FileStream* file, long length, bool isMail) {
  const long start = file->tell();
  SentMessage message{file->name(), start, length, 0};
  const bool isDigested = fileDigest(file, start, length, &message.digest);
  (void)file->seek(start, 0);
  if (!isDigested) return false;  // the caller says why
  if (run.record.has(message)) {
    (void)file->seek(start + length, 0);
    return true;
  }
  if (run.isStopped) return false;
  const bool isSent =
      isMail ? sendMail(run.links, file, length, run.mailer,
                        run.options.recipientSuffix)
             : postArticle(run.links, file, length, run.strategy, run.poster);
  (void)file->seek(start + length, 0);
  return isSent && recordSent(run, message);
}

// Sends every message of a file that is not sent yet. A failed one does
// not hold back the rest: the record keeps those that went out.
bool sendFile(SendRun& run, const std::string& name, Form form, bool isMail) {
  if (!isMail && !hasHost(run.options.nntp[0]) && !run.poster) {
    report().logLine(true,
                     "%s: cannot transmit news:  no news server defined\n",
                     programName());
    return false;
  }
  FileStream file;
  bool isGone = false;
  if (!openReplyFile(&file, name, &isGone)) return isGone;
  bool result = true;
  long length = 0;
  bool isMalformed = false;
  while (nextMessage(&file, form, isMail, &length, &isMalformed)) {
    if (!isWhole(&file, length)) return false;
    if (!sendMessage(run, &file, length, isMail)) {
      result = false;
      if (file.readError() != 0 || run.isStopped) break;
    }
  }
  return result && !isMalformed && wasReadToTheEnd(file);
}

// Sends the reply of one parsed REPLIES line; true when nothing of it is
// left to send.
bool sendReply(SendRun& run, const RepliesLine& reply,
               const std::string& line) {
  const char type = reply.type[0];
  if (type != 'u' && type != 'b' && type != 'B') {
    report().logLine(true, "%s: reply type %c not supported: %s\n",
                     programName(), type, line.c_str());
    report().setReportWanted();
    return false;
  }
  if (type == 'u' && reply.kind != "mail" && reply.kind != "news") {
    report().logLine(true, "%s: bad reply kind %s in: %s\n", programName(),
                     reply.kind.c_str(), line.c_str());
    report().setReportWanted();
    return false;
  }
  if (!isSafeFileName(reply.baseName)) {
    report().logLine(true, "%s: ill file name in REPLIES line: %s\n",
                     programName(), line.c_str());
    report().setReportWanted();
    return false;
  }
  const std::string name = replyFileName(reply.baseName);
  const bool isMail = type == 'b' || (type == 'u' && reply.kind == "mail");
  const Form form = type == 'u' ? Form::Batch : Form::Binary;
  if (!sendFile(run, name, form, isMail)) return false;
  if (!run.options.readOnly) (void)std::remove(name.c_str());
  return true;
}

bool isBlankLine(std::string_view line) {
  for (char c : line) {
    if (!isAsciiSpace(c)) return false;
  }
  return true;
}

// The bytes of REPLIES that a rewrite drops: each a range [first, second).
using DroppedLines = std::vector<std::pair<long, long>>;

// Rewrites REPLIES without the dropped lines, byte for byte otherwise
// (also what was appended to it during the run); removes it when nothing
// is left. False after saying why.
bool rewriteReplies(const std::string& name, const DroppedLines& dropped,
                    bool mayRemove) {
  std::string bytes;
  FileStream replies;
  bool isRead = replies.openPacketFile(name, FileStream::kRead, true,
                                       PacketOpen::Existing);
  std::vector<char> chunk(65536);
  while (isRead) {
    const ssize_t got = replies.read(chunk.data(), chunk.size());
    if (got <= 0) {
      isRead = got == 0;
      break;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  replies.close();
  std::string kept;
  long at = 0;
  for (const auto& [first, last] : dropped) {
    if (static_cast<std::size_t>(last) > bytes.size()) break;  // cut meanwhile
    kept.append(bytes, static_cast<std::size_t>(at),
                static_cast<std::size_t>(first - at));
    at = last;
  }
  kept.append(bytes, static_cast<std::size_t>(at));
  if (isRead && kept.size() == bytes.size() && (!kept.empty() || !mayRemove)) {
    return true;
  }
  const bool isDone =
      isRead && (kept.empty() ? std::remove(name.c_str()) == 0
                              : replaceFile(name, kept, {.isBinary = true}));
  if (isDone) return true;
  report().logLine(true, "%s: cannot rewrite file %s: %s\n", programName(),
                   name.c_str(), std::strerror(errno));
  report().setReportWanted();
  return false;
}

}  // namespace

bool sendRepliesWith(const RunOptions& options, int strategy,
                     const ReplyCommands& environment) {
  std::optional<std::string> mailer;
  std::optional<std::string> poster;
  if (!hasHost(options.smtp) && environment.mailer) {
    mailer = environment.mailer;
    report().logLine(true,
                     "%s: environmment variable MAILER has the value '%s'\n",
                     programName(), mailer->c_str());
  }
  if (!hasHost(options.nntp[0]) && environment.poster) {
    poster = environment.poster;
    report().logLine(true,
                     "%s: environmment variable POSTER has the value '%s'\n",
                     programName(), poster->c_str());
  }
  const std::string repliesName = resolveFileName(kRepliesFileName);
  FileStream replies;
  if (!replies.openPacketFile(repliesName, FileStream::kRead, true,
                              PacketOpen::Existing)) {
    if (errno == ENOENT) {
      report().logLine(true, "%s: nothing to send (no file %s)\n",
                       programName(), kRepliesFileName);
      return true;
    }
    report().logLine(true, "%s: can't open file %s\n", programName(),
                     kRepliesFileName);
    return false;
  }
  SentRecord record;
  if (!record.load(resolveFileName(kSentRecordName))) {
    report().logLine(true, "%s: cannot read file %s: %s\n", programName(),
                     record.path().c_str(), std::strerror(errno));
    report().setReportWanted();
    return false;
  }
  ReplyConnections links(options.smtp, options.nntp, options.nntpCount);
  links.startAll();
  SendRun run{links, options, strategy, mailer, poster, record};
  bool hasFailed = false;
  bool isMalformed = false;
  DroppedLines dropped;
  std::string line;
  for (;;) {
    const long lineStart = replies.tell();
    if (!replies.readLine(&line, kMaxRepliesLineChars, true)) break;
    const long lineEnd = replies.tell();
    if (isBlankLine(line)) {
      dropped.emplace_back(lineStart, lineEnd);  // nothing to send
      continue;
    }
    const std::optional<RepliesLine> reply = parseRepliesLine(line);
    if (!reply) {
      // The rest of the file is not trusted: it stays as it is.
      report().logLine(true, "%s: malformed REPLIES line: %s\n", programName(),
                       line.c_str());
      report().setReportWanted();
      isMalformed = true;
      break;
    }
    if (sendReply(run, *reply, line)) {
      dropped.emplace_back(lineStart, lineEnd);
    } else {
      hasFailed = true;
    }
  }
  if (!isMalformed) links.stopAll();
  if (replies.readError() != 0) {
    // The lines after the failed read were never seen: REPLIES stays.
    (void)wasReadToTheEnd(replies);
    hasFailed = true;
    dropped.clear();
  }
  replies.close();
  if (options.readOnly) return !hasFailed && !isMalformed;
  if (!record.finish()) {
    report().logLine(true, "%s: cannot write file %s: %s\n", programName(),
                     record.path().c_str(), std::strerror(errno));
    report().setReportWanted();
    hasFailed = true;
  }
  if (!rewriteReplies(repliesName, dropped, !hasFailed)) hasFailed = true;
  return !hasFailed && !isMalformed;
}

bool sendReplies(int strategy) {
  ReplyCommands environment;
  if (const char* mailer = std::getenv("MAILER")) environment.mailer = mailer;
  if (const char* poster = std::getenv("POSTER")) environment.poster = poster;
  return sendRepliesWith(runOptions(), strategy, environment);
}
