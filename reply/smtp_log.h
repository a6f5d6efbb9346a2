#pragma once
// The log lines of the SMTP link: an SmtpSession only judges the gateway's
// replies and keeps what it has to say as notes; its callers (the connect
// worker of reply/reply_connections.h, reply/send_mail.h and the settle of
// a mail in flight) write them here, between the lines of their own, so the
// status log reads in the order things happened.

class SmtpSession;

// Takes the session's notes and writes each into the run's status log
// (report()), echoed on standard output, in order; a note that wants the
// status report asks for it. Keeps errno. The thread that owns the session.
void logSmtpNotes(SmtpSession* session);
