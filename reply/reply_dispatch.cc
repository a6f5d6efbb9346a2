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
//
// With -P a mail can still be in flight (its final reply not yet read)
// when its file has been read to the end: the file and its REPLIES line
// are then settled when that reply comes, during the next mail or at the
// end of the run, and never before.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The bytes of REPLIES that a rewrite drops: each a range [first, second).
using DroppedLines = std::vector<std::pair<long, long>>;

// One REPLIES line being sent.
struct ReplyProgress {
  std::string fileName;  // its message file ("" before it is known)
  std::pair<long, long> line;
  int inFlight = 0;  // its mails whose final reply is still to come
  bool hasFailed = false;
  bool isRead = false;  // its message file was read to the end
};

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
  std::shared_ptr<ReplyProgress> reply = nullptr;  // the line being sent
  bool hasFailed = false;                          // a reply failed
  DroppedLines dropped = {};  // REPLIES lines with nothing left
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

// A reply whose message file was read and whose mails are all settled: a
// reply with nothing left to send loses its file and its REPLIES line.
void finishReply(SendRun& run, const ReplyProgress& reply) {
  if (reply.hasFailed) {
    run.hasFailed = true;
    return;
  }
  if (!run.options.readOnly && !reply.fileName.empty())
    (void)std::remove(reply.fileName.c_str());
  run.dropped.push_back(reply.line);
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
  bool isSent;
  if (isMail) {
    const std::shared_ptr<ReplyProgress> reply = run.reply;
    const MailSent sent = sendMail(
        run.links, file, length, run.mailer, run.options.recipientSuffix,
        [&run, reply, message](bool isDelivered) {
          --reply->inFlight;
          if (!isDelivered || !recordSent(run, message))
            reply->hasFailed = true;
          if (reply->isRead && reply->inFlight == 0) finishReply(run, *reply);
        });
    if (sent == MailSent::InFlight) ++reply->inFlight;
    isSent = sent != MailSent::Failed;
    if (sent != MailSent::Delivered) {
      (void)file->seek(start + length, 0);
      return isSent;  // recorded once its final reply has come
    }
  } else {
    isSent = postArticle(run.links, file, length, run.strategy, run.poster);
  }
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
// left to send, as far as is known now (a mail in flight may still fail).
bool sendReplyFile(SendRun& run, const RepliesLine& reply,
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
  run.reply->fileName = name;
  return sendFile(run, name, form, isMail);
}

// Sends one REPLIES line, the bytes [lineStart, lineEnd) of REPLIES; it is
// finished now, or when its last mail in flight is settled.
void sendReply(SendRun& run, const RepliesLine& reply, const std::string& line,
               long lineStart, long lineEnd) {
  run.reply = std::make_shared<ReplyProgress>();
  run.reply->line = {lineStart, lineEnd};
  if (!sendReplyFile(run, reply, line)) run.reply->hasFailed = true;
  run.reply->isRead = true;
  if (run.reply->inFlight == 0) finishReply(run, *run.reply);
}

bool isBlankLine(std::string_view line) {
  for (char c : line) {
    if (!isAsciiSpace(c)) return false;
  }
  return true;
}

// Rewrites REPLIES without the dropped lines, byte for byte otherwise
// (also what was appended to it during the run); removes it when nothing
// is left. False after saying why.
bool rewriteReplies(const std::string& name, DroppedLines dropped,
                    bool mayRemove) {
  // A line settled late (its mail was in flight) comes after later ones.
  std::sort(dropped.begin(), dropped.end());
  std::string bytes;
  const bool isRead = readWholePacketFile(name, &bytes);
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

// The commands the run uses: MAILER only without an smtp host, POSTER only
// without a news server. Each one used is logged with its value.
ReplyCommands commandsInUse(const RunOptions& options,
                            const ReplyCommands& environment) {
  ReplyCommands used;
  if (!hasHost(options.smtp) && environment.mailer) {
    used.mailer = environment.mailer;
    report().logLine(true,
                     "%s: environmment variable MAILER has the value '%s'\n",
                     programName(), used.mailer->c_str());
  }
  if (!hasHost(options.nntp[0]) && environment.poster) {
    used.poster = environment.poster;
    report().logLine(true,
                     "%s: environmment variable POSTER has the value '%s'\n",
                     programName(), used.poster->c_str());
  }
  return used;
}

// Sends the reply of every line of replies in order, until the file ends (a
// failed read included: see its readError) or a line does not parse: then
// returns false, and the rest of the file is not trusted.
bool sendListedReplies(SendRun& run, FileStream* replies) {
  std::string line;
  for (;;) {
    const long lineStart = replies->tell();
    if (!replies->readLine(&line, kMaxRepliesLineChars, true)) return true;
    const long lineEnd = replies->tell();
    if (isBlankLine(line)) {
      run.dropped.emplace_back(lineStart, lineEnd);  // nothing to send
      continue;
    }
    const std::optional<RepliesLine> reply = parseRepliesLine(line);
    if (!reply) {
      report().logLine(true, "%s: malformed REPLIES line: %s\n", programName(),
                       line.c_str());
      report().setReportWanted();
      return false;
    }
    sendReply(run, *reply, line, lineStart, lineEnd);
  }
}

}  // namespace

bool sendRepliesWith(const RunOptions& options, int strategy,
                     const ReplyCommands& environment) {
  const ReplyCommands commands = commandsInUse(options, environment);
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
  ReplyConnections links(options.smtp, options.nntp, options.nntpCount,
                         options.pipelining);
  links.startAll();
  SendRun run{links,           options,         strategy,
              commands.mailer, commands.poster, record};
  const bool isMalformed = !sendListedReplies(run, &replies);
  // What is still in flight is settled here, on the main thread.
  links.settleSmtp();
  if (!isMalformed) links.stopAll();
  bool hasFailed = run.hasFailed;
  DroppedLines& dropped = run.dropped;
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
