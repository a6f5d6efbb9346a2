/*
 * Picks the way out for one mail and reduces the result to true or false; a false makes the caller
 * stop the mail file.
 */
#include "reply/send_mail.h"

#include "base/file_stream.h"
#include "base/program.h"
#include "packet/report_writer.h"
#include "reply/pipe_command.h"
#include "reply/replies_file.h"
#include "reply/reply_connections.h"

bool sendMail(ReplyConnections& links, FileStream* file, long length,
              const std::optional<std::string>& mailer,
              const std::optional<std::string>& recipientSuffix) {
  if (mailer) {
    // A mail without a To header is still piped; only the logged address is empty.
    const std::string to = findHeader(file, "To", length).value_or("");
    report().logLine(true, "%s: mailing to %s\n", programName(), to.c_str());
    return pipeToCommand(file, length, *mailer);
  }
  if (!links.waitFor(ReplyConnections::kSmtpLink)) return false;
  const SmtpResult result =
      links.smtp().sendMail(file, length, recipientSuffix);
  if (result == SmtpResult::Sent) return true;
  report().logLine(true, "%s: cannot deliver mail\n", programName());
  report().setReportWanted();
  // NotSent keeps the link for the next mail. Renew follows a missing reply, a failed recipient or
  // DATA step, or text that could not be read to its end.
  if (result == SmtpResult::Renew) {
    report().logLine(true, "%s: reconnecting...\n", programName());
    links.reconnectSmtp();  // the next mail waits for the new connection
  }
  return false;
}
