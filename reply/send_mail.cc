#include "reply/send_mail.h"

#include "base/file_stream.h"
#include "base/program.h"
#include "packet/report_writer.h"
#include "reply/pipe_command.h"
#include "reply/replies_file.h"
#include "reply/reply_connections.h"
#include "reply/smtp_log.h"

namespace {

void logUndelivered() {
  report().logLine(true, "%s: cannot deliver mail\n", programName());
  report().setReportWanted();
}

}  // namespace

MailSent sendMail(ReplyConnections& links, FileStream* file, long length,
                  const std::optional<std::string>& mailer,
                  const std::optional<std::string>& recipientSuffix,
                  const MailSettled& onSettled) {
  if (mailer) {
    const std::string to = findHeader(file, "To", length).value_or("");
    report().logLine(true, "%s: mailing to %s\n", programName(), to.c_str());
    return pipeToCommand(file, length, *mailer) ? MailSent::Delivered
                                                : MailSent::Failed;
  }
  if (!links.waitFor(ReplyConnections::kSmtpLink)) return MailSent::Failed;
  SmtpSession* session = &links.smtp();
  SmtpSettle settle;
  if (onSettled) {
    settle = [onSettled, session](SmtpResult result) {
      // The session's lines so far (the settled reply's, and those of the
      // mail whose sending reads it) come before the settle's own.
      logSmtpNotes(session);
      if (result != SmtpResult::Sent) logUndelivered();
      onSettled(result == SmtpResult::Sent);
    };
  }
  // The mail's lines ("mailing to" ...) are written while the gateway
  // works on its commands: in a dialogue of one command at a time, the
  // time between a reply and the next command is the sender's own.
  session->setNoteWriter([session] { logSmtpNotes(session); });
  const SmtpResult result =
      session->sendMail(file, length, recipientSuffix, settle);
  session->setNoteWriter({});
  logSmtpNotes(session);
  if (result == SmtpResult::Sent) return MailSent::Delivered;
  if (result == SmtpResult::InFlight) return MailSent::InFlight;
  logUndelivered();
  if (result == SmtpResult::Renew) {
    report().logLine(true, "%s: reconnecting...\n", programName());
    links.reconnectSmtp();  // the next mail waits for the new connection
  }
  return MailSent::Failed;
}
