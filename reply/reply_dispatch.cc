#include "reply/reply_dispatch.h"

// How it works: one pass over REPLIES. Each line names a message file and
// its form: batch ("u", a "#! rnews N" line before each message; for mail
// "#! rmail N" too) or binary ("b" mail, "B" news; a 4-byte big-endian
// length before each). A failed mail stops its file (the rest is sent again
// with the file next time); a failed article does not stop its file. A file
// is deleted only when every message in it went out, REPLIES only when no
// file failed, so whatever did not go out is still there for the next run.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_names.h"
#include "base/file_stream.h"
#include "base/program.h"
#include "packet/report_writer.h"
#include "reply/post_article.h"
#include "reply/replies_file.h"
#include "reply/reply_connections.h"
#include "reply/send_mail.h"

namespace {

bool hasHost(const ServerUrl& url) { return url.host && !url.host->empty(); }

// What one send run works with.
struct SendRun {
  ReplyConnections& links;
  const RunOptions& options;
  int strategy;
  std::optional<std::string> mailer;
  std::optional<std::string> poster;
};

enum class Form { Batch, Binary };

// Opens a reply message file; false (after "cannot open file") if missing.
bool openReplyFile(FileStream* file, const std::string& name) {
  if (file->open(name.c_str(), FileStream::kRead, true, false)) return true;
  report().logLine(true, "%s: cannot open file %s\n", programName(),
                   name.c_str());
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
bool isWhole(FileStream* file, long length) {
  if (file->tell() + length <= file->size()) return true;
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

// Sends every mail of a file; stops at the first failure.
bool sendMailFile(SendRun& run, const std::string& name, Form form) {
  FileStream file;
  if (!openReplyFile(&file, name)) return true;  // sent by an earlier run
  long length = 0;
  bool isMalformed = false;
  while (nextMessage(&file, form, true, &length, &isMalformed)) {
    if (!isWhole(&file, length)) return false;
    if (!sendMail(run.links, &file, length, run.mailer,
                  run.options.recipientSuffix)) {
      (void)wasReadToTheEnd(file);  // says why, when a read failed
      return false;
    }
  }
  return !isMalformed && wasReadToTheEnd(file);
}

// Sends every article of a file; a failed one does not stop the rest.
bool sendNewsFile(SendRun& run, const std::string& name, Form form) {
  if (!hasHost(run.options.nntp[0]) && !run.poster) {
    report().logLine(true,
                     "%s: cannot transmit news:  no news server defined\n",
                     programName());
    return false;
  }
  FileStream file;
  if (!openReplyFile(&file, name)) return true;
  bool result = true;
  long length = 0;
  bool isMalformed = false;
  while (nextMessage(&file, form, false, &length, &isMalformed)) {
    if (!isWhole(&file, length)) return false;
    if (!postArticle(run.links, &file, length, run.strategy, run.poster)) {
      result = false;
    }
  }
  return result && !isMalformed && wasReadToTheEnd(file);
}

enum class LineOutcome { Sent, MailFailed, NewsFailed, Skipped, Refused };

// Sends the reply of one parsed REPLIES line.
LineOutcome sendReply(SendRun& run, const RepliesLine& reply,
                      const std::string& line) {
  const char type = reply.type[0];
  if (type != 'u' && type != 'b' && type != 'B') {
    report().logLine(true, "%s: reply type %c not supported: %s\n",
                     programName(), type, line.c_str());
    report().setReportWanted();
    return LineOutcome::Skipped;
  }
  if (type == 'u' && reply.kind != "mail" && reply.kind != "news") {
    report().logLine(true, "%s: bad reply kind %s in: %s\n", programName(),
                     reply.kind.c_str(), line.c_str());
    report().setReportWanted();
    return LineOutcome::Skipped;
  }
  if (!isSafeFileName(reply.baseName)) {
    report().logLine(true, "%s: ill file name in REPLIES line: %s\n",
                     programName(), line.c_str());
    report().setReportWanted();
    return LineOutcome::Refused;
  }
  const std::string name = replyFileName(reply.baseName);
  const bool isMail = type == 'b' || (type == 'u' && reply.kind == "mail");
  const Form form = type == 'u' ? Form::Batch : Form::Binary;
  const bool ok =
      isMail ? sendMailFile(run, name, form) : sendNewsFile(run, name, form);
  if (!ok) return isMail ? LineOutcome::MailFailed : LineOutcome::NewsFailed;
  if (!run.options.readOnly) (void)std::remove(name.c_str());
  return LineOutcome::Sent;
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
  if (!replies.open(repliesName.c_str(), FileStream::kRead, true, false)) {
    report().logLine(true, "%s: can't open file %s\n", programName(),
                     kRepliesFileName);
    return false;
  }
  ReplyConnections links(options.smtp, options.nntp, options.nntpCount);
  links.startAll();
  SendRun run{links, options, strategy, mailer, poster};
  bool hasMailFailed = false;
  bool hasNewsFailed = false;
  bool hasOtherFailed = false;
  std::string line;
  while (replies.readLine(&line, kMaxRepliesLineChars, true)) {
    const std::optional<RepliesLine> reply = parseRepliesLine(line);
    if (!reply) {
      // The rest of the file is not trusted; everything stays as it is.
      report().logLine(true, "%s: malformed REPLIES line: %s\n", programName(),
                       line.c_str());
      report().setReportWanted();
      return false;
    }
    switch (sendReply(run, *reply, line)) {
      case LineOutcome::MailFailed:
        hasMailFailed = true;
        break;
      case LineOutcome::NewsFailed:
        hasNewsFailed = true;
        break;
      case LineOutcome::Refused:
        hasOtherFailed = true;
        break;
      case LineOutcome::Sent:
      case LineOutcome::Skipped:
        break;
    }
  }
  links.stopAll();
  const bool ok = !hasMailFailed && !hasNewsFailed && !hasOtherFailed;
  replies.close(false, ok && !options.readOnly);
  return ok;
}

bool sendReplies(int strategy) {
  ReplyCommands environment;
  if (const char* mailer = std::getenv("MAILER")) environment.mailer = mailer;
  if (const char* poster = std::getenv("POSTER")) environment.poster = poster;
  return sendRepliesWith(runOptions(), strategy, environment);
}
