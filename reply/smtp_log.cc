#include "reply/smtp_log.h"

#include <cerrno>

#include "packet/report_writer.h"
#include "reply/smtp_session.h"

void logSmtpNotes(SmtpSession* session) {
  const int error = errno;  // a failed send's code outlives its log lines
  for (const SmtpNote& note : session->takeNotes()) {
    report().logLine(true, "%s", note.text.c_str());
    if (note.isReportWanted) report().setReportWanted();
  }
  errno = error;
}
