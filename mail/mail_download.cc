#include "mail/mail_download.h"

// How it works: one Pop3Session fetches the messages in order (RETR n into
// a reused MemoryStream, copy into the packet, DELE n) and QUIT at the end
// makes the deletions effective (RFC 1939 section 6, UPDATE state). The
// message number on the server restarts at 1 after each -D reconnection,
// because the messages before it were deleted and committed.
//
// A message is copied into the packet only once it is complete, so the
// packet lock is never held during network I/O.
//
// Unless -r, every message stored is noted in the stored-mail record
// (mail/stored_mail_record.h) before its DELE, and a message that the
// record names (stored by an earlier run that failed before its QUIT) is
// passed over: deleted, not stored again. The dialogue stays the same.

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/file_stream.h"
#include "base/format.h"
#include "base/program.h"
#include "mail/pop3_login.h"
#include "mail/stored_mail_record.h"
#include "packet/report_writer.h"

namespace {

// Writes "<what>: <system error text>" to standard error and the log.
void reportSystemError(const char* what) {
  const int error = errno;
  report().errorLine("%s: %s\n", what, systemErrorText(error).c_str());
  errno = error;
}

// Everything one download needs besides the session.
struct Download {
  const ServerUrl& url;
  const MailDownloadOptions& options;
  PacketWriter& packet;
  MemoryStream stream;
  // The stored-mail record; nullptr with -r (nothing is deleted).
  StoredMailRecord* record = nullptr;
  // A QUIT was held back because the packet could not be flushed.
  bool wasCommitRefused = false;
};

// Logs a failed read or write of the stored-mail record.
void logRecordFailure(bool isWrite, const StoredMailRecord& record) {
  const int error = errno;
  const std::string text = systemErrorText(error);
  report().logLine(true, "%s: cannot %s %s: %s\n", programName(),
                   isWrite ? "write" : "read", record.path().c_str(),
                   text.c_str());
  report().setReportWanted();
  errno = error;
}

// A QUIT committed the session: the record forgets what it deleted.
void commitRecord(Download* download, bool isMailboxDone) {
  if (download->record == nullptr) return;
  if (!download->record->commit(isMailboxDone))
    logRecordFailure(true, *download->record);
}

// The commit guard: the packet must be on disk before QUIT lets the server
// forget the messages in it.
bool flushBeforeCommit(Download* download) {
  // Messages passed over are in the packet of an earlier run.
  if (download->packet.flushToDisk() &&
      (download->record == nullptr || download->record->syncTakenFiles())) {
    return true;
  }
  const int error = errno;
  report().logLine(true,
                   "%s: cannot flush SOUP files to disk: %s; mail stays on "
                   "pop3 server\n",
                   programName(), systemErrorText(error).c_str());
  report().setReportWanted();
  download->wasCommitRefused = true;
  errno = error;
  return false;
}

// Ends the session with -D after message position and opens a new one.
// Returns the new count of messages, or -1 on failure (logged, session
// closed). A QUIT that was not confirmed may not have deleted the message,
// and the numbering of the next connection counts on it: the download
// ends there.
int reconnect(Download* download, Pop3Session* session, int position) {
  const Pop3Status status = session->quit();
  session->close();
  if (download->wasCommitRefused) return -1;
  const ServerUrl& url = download->url;
  if (status != Pop3Status::Ok) {
    report().logLine(true,
                     "%s: QUIT: %s; the deletion of message %d on pop3 server "
                     "%s may not have happened\n",
                     programName(), session->lastAnswer().c_str(), position,
                     url.hostOrNull());
    report().setReportWanted();
    return -1;
  }
  commitRecord(download, false);
  const int count = openMailbox(session, url.hostOrNull(), url.user,
                                url.password, url.port, false);
  if (count < 0) {
    report().logLine(true, "%s: cannot reconnect to pop3 server %s\n",
                     programName(), url.hostOrNull());
  }
  return count;
}

// Stores the message received into download->stream and notes it in the
// record. Returns false (logged but for the copy's own report) if it is not
// in the packet; *entry gets the record's entry, or -1.
bool storeMessage(Download* download, const std::string* digest, int* entry) {
  StoredMailRecord* record = digest != nullptr ? download->record : nullptr;
  // A full disk must stop this message, not the entry of a stored one.
  if (record != nullptr && !record->reserveEntry()) {
    logRecordFailure(true, *record);
    return false;
  }
  PacketWriter::StoredPlace place;
  if (!copyMailToPacket(&download->stream, download->packet, &place))
    return false;
  if (record == nullptr) return true;
  *entry = record->noteStored(*digest, download->stream.tell(), place);
  // Not fatal: the message may come again only if this run fails later.
  if (*entry < 0) logRecordFailure(true, *record);
  return true;
}

// Handles the message just received: passes it over if the record names it,
// else stores it. Returns false if it could not be stored (logged).
bool takeMessage(Download* download, int* entry) {
  *entry = -1;
  const long length = download->stream.tell();
  std::string digest;
  const bool hasDigest = download->record != nullptr && length > 0 &&
                         streamDigest(&download->stream, length, &digest);
  if (hasDigest) {
    *entry = download->record->takeStored(digest, length);
    if (*entry >= 0) return true;  // in the packet already
  }
  if (storeMessage(download, hasDigest ? &digest : nullptr, entry)) return true;
  report().logLine(true, "%s: cannot copy mail into SOUP file\n",
                   programName());
  return false;
}

// Reads the message that a RETR answered with +OK announced. Returns false,
// with the session ended (logged), if it did not arrive whole.
bool receiveMail(Download* download, Pop3Session* session) {
  const int received = session->receiveMessage(&download->stream);
  if (received == Pop3Session::kMessageUnstored) {
    const int error = errno;
    endPop3Session(session, Pop3Status::Ok);  // no QUIT: nothing gets deleted
    report().logLine(true, "%s: cannot keep mail in temporary file: %s\n",
                     programName(), systemErrorText(error).c_str());
    report().setReportWanted();
    return false;
  }
  if (received != Pop3Session::kMessageComplete) {
    endPop3Session(session, Pop3Status::NoReply);
    return false;
  }
  return true;
}

// Receives the message a RETR announced and stores it or passes it over.
// Returns false, with the session ended (logged), on failure; *entry as
// for takeMessage.
bool receiveAndTake(Download* download, Pop3Session* session, int* entry) {
  if (!receiveMail(download, session)) return false;
  if (takeMessage(download, entry)) return true;
  endPop3Session(session, Pop3Status::Ok);  // no QUIT: nothing gets deleted
  return false;
}

void showProgress(int position, int count) {
  printProgressToConsole("\r%lld%%",
                         static_cast<long long>(position) * 100 / count);
}

// Fetches messages 1 .. count, one command at a time; see downloadMail.
bool fetchAll(Download* download, Pop3Session* session, int count) {
  const bool isDeleting = !download->options.readOnly;
  // With -r nothing is deleted, so a reconnection would fetch message 1
  // again and again: -D counts only when deleting.
  const bool isReconnecting = isDeleting && download->options.forceDelete;
  int number = 1;  // on the server; restarts after a reconnection
  for (int position = 1; position <= count; ++position, ++number) {
    showProgress(position, count);
    Pop3Status status = session->retr(number);
    if (status != Pop3Status::Ok) {
      logPop3Error(*session);
      endPop3Session(session, status);
      return false;
    }
    int entry = -1;
    if (!receiveAndTake(download, session, &entry)) return false;
    if (isDeleting) {
      status = session->dele(number);
      if (status != Pop3Status::Ok) {
        logPop3Error(*session);
        endPop3Session(session, status);
        return false;
      }
      if (download->record != nullptr) download->record->noteDeleted(entry);
    }
    if (isReconnecting && position < count) {
      const int newCount = reconnect(download, session, position);
      if (newCount < 0) return false;
      // Messages that arrived meanwhile wait for the next run.
      if (newCount == 0) count = 0;
      number = 0;
    }
  }
  return true;
}

// One command of a pipelined fetch whose answer is still to come.
struct InFlight {
  bool isRetr = true;  // else DELE
  int number = 0;
  int entry = -1;  // DELE: the record's entry of the message
};

// The state of a pipelined fetch (RFC 2449 PIPELINING): RETRs go out up to
// a window ahead, answers are read in the order sent, and each DELE goes
// out only once its message is stored.
class PipelinedFetch {
 public:
  PipelinedFetch(Download* download, Pop3Session* session, int count)
      : download_(download), session_(session), count_(count) {}

  // Fetches messages 1 .. count. Returns true when all were handled. A
  // refusal (-ERR to a RETR or DELE) stops new RETRs; the commands in
  // flight are still answered and handled (after a refused DELE the
  // messages still coming are neither stored nor deleted), then QUIT
  // commits what was deleted and the result is false. A broken connection
  // or an answer out of step ends the session without QUIT.
  bool run() {
    for (;;) {
      if (!fillWindow()) {
        endPop3Session(session_, Pop3Status::NoReply);
        return false;
      }
      if (inFlight_.empty()) break;
      const InFlight next = inFlight_.front();
      inFlight_.pop_front();
      const bool isHandled = next.isRetr ? takeRetr(next) : takeDele(next);
      if (!isHandled) return false;  // the session is ended
    }
    if (!isRefused_) return true;
    endPop3Session(session_, Pop3Status::ErrReply);  // QUIT commits the others
    return false;
  }

 private:
  bool fillWindow() {
    while (!isRefused_ && retrsInFlight_ < kPop3PipelineWindow &&
           nextRetr_ <= count_) {
      if (!session_->sendOnly("RETR", nextRetr_)) return false;
      inFlight_.push_back(InFlight{true, nextRetr_, -1});
      ++nextRetr_;
      ++retrsInFlight_;
    }
    return true;
  }

  // The answer to one RETR. False once the session is ended.
  bool takeRetr(const InFlight& retr) {
    --retrsInFlight_;
    showProgress(retr.number, count_);
    const Pop3Status status = session_->readAnswer("RETR", retr.number);
    if (status != Pop3Status::Ok) logPop3Error(*session_);
    if (status == Pop3Status::ErrReply) {
      isRefused_ = true;  // the message stays, its DELE unsent
      return true;
    }
    if (status != Pop3Status::Ok) {
      // No answer, or a line that may belong to anything: no QUIT.
      endPop3Session(session_, status == Pop3Status::NoReply
                                   ? Pop3Status::NoReply
                                   : Pop3Status::Ok);
      return false;
    }
    if (isDeleRefused_) return receiveMail(download_, session_);
    int entry = -1;
    if (!receiveAndTake(download_, session_, &entry)) return false;
    if (download_->options.readOnly) return true;
    if (!session_->sendOnly("DELE", retr.number)) {
      endPop3Session(session_, Pop3Status::NoReply);
      return false;
    }
    inFlight_.push_back(InFlight{false, retr.number, entry});
    return true;
  }

  // The answer to one DELE. False once the session is ended.
  bool takeDele(const InFlight& dele) {
    const Pop3Status status = session_->readAnswer("DELE", dele.number);
    if (status != Pop3Status::Ok) logPop3Error(*session_);
    if (status == Pop3Status::Ok) {
      if (download_->record != nullptr)
        download_->record->noteDeleted(dele.entry);
      return true;
    }
    if (status == Pop3Status::ErrReply) {
      isRefused_ = true;
      isDeleRefused_ = true;
      return true;
    }
    endPop3Session(session_, status == Pop3Status::NoReply ? Pop3Status::NoReply
                                                           : Pop3Status::Ok);
    return false;
  }

  Download* download_;
  Pop3Session* session_;
  const int count_;
  std::deque<InFlight> inFlight_;
  int nextRetr_ = 1;
  int retrsInFlight_ = 0;
  bool isRefused_ = false;
  bool isDeleRefused_ = false;
};

// With pipelining asked for: CAPA, and the pipelined fetch if the server
// offers it, else the ordinary one. -D keeps one command at a time.
bool fetchMessages(Download* download, Pop3Session* session, int count) {
  const MailDownloadOptions& options = download->options;
  const bool isReconnecting = !options.readOnly && options.forceDelete;
  if (!options.pipelining || isReconnecting || count == 0)
    return fetchAll(download, session, count);
  std::vector<std::string> capabilities;
  const Pop3Status status = session->capa(&capabilities);
  if (status == Pop3Status::NoReply) {
    endPop3Session(session, Pop3Status::NoReply);
    return false;
  }
  if (status != Pop3Status::Ok || !hasCapability(capabilities, "PIPELINING"))
    return fetchAll(download, session, count);
  return PipelinedFetch(download, session, count).run();
}

// Loads the stored-mail record of download's mailbox into *record; one
// that cannot be read is logged and passes nothing over.
StoredMailRecord& openRecord(const Download& download,
                             std::optional<StoredMailRecord>* record) {
  const ServerUrl& url = download.url;
  record->emplace(download.packet.directory(),
                  mailboxKey(url.isTls, *url.host, url.port,
                             url.user ? *url.user : std::string()));
  if (!(*record)->load()) logRecordFailure(false, **record);
  return **record;
}

// The closing QUIT after every message was handled. False only when it was
// held back because the packet could not be flushed; a QUIT the server
// did not confirm loses nothing (the packet is complete) and is only said.
bool endSession(Download* download, Pop3Session* session, int count) {
  const Pop3Status status = session->quit();
  session->close();
  if (download->wasCommitRefused) return false;
  if (status == Pop3Status::Ok) {
    commitRecord(download, true);
    return true;
  }
  if (!download->options.readOnly && count > 0) {
    // The mail may come again.
    report().logLine(true,
                     "%s: QUIT: %s; the pop3 server may not have deleted the "
                     "fetched messages\n",
                     programName(), session->lastAnswer().c_str());
    report().setReportWanted();
  }
  return true;
}

}  // namespace

bool copyMailToPacket(FileStream* stream, PacketWriter& packet,
                      PacketWriter::StoredPlace* place) {
  const long length = stream->tell();
  if (length <= 0) return true;
  if (packet.writeMessage(kMailAreaName, kMailEncoding, stream, length, place))
    return true;
  reportSystemError("write mail");  // the packet writer has cut it away
  return false;
}

bool copyMailToPacket(FileStream* stream) {
  return copyMailToPacket(stream, report());
}

bool downloadMail(const ServerUrl& url, const MailDownloadOptions& options,
                  Pop3Settings settings, PacketWriter& packet) {
  if (!url.host) {
    report().logLine(true, "%s: no pop3 server defined\n", programName());
    return false;
  }
  Download download{url, options, packet, MemoryStream(), nullptr, false};
  if (!download.stream.openTemp(kMailStreamIncrement)) {
    report().logLine(true, "%s: cannot open temporary mail file\n",
                     programName());
    return false;
  }
  std::optional<StoredMailRecord> record;
  if (!options.readOnly) download.record = &openRecord(download, &record);
  settings.commitGuard = [&download] { return flushBeforeCommit(&download); };
  Pop3Session session(std::move(settings));
  const int count = openMailbox(&session, url.hostOrNull(), url.user,
                                url.password, url.port, false);
  if (count < 0) return false;  // openMailbox has logged why
  const bool isFetched = fetchMessages(&download, &session, count);
  if (record && record->passedOver() > 0) {
    report().logLine(true,
                     "%s: passed over %d mail message%s stored by an earlier "
                     "run\n",
                     programName(), record->passedOver(),
                     record->passedOver() == 1 ? "" : "s");
  }
  if (!isFetched) return false;
  printProgressToConsole("\r                    \r");
  return endSession(&download, &session, count);
}

int queryMailStatus(const ServerUrl& url, Pop3Settings settings) {
  if (!url.host) {
    report().logLine(true, "%s: no pop3 server defined\n", programName());
    return -1;
  }
  Pop3Session session(std::move(settings));
  const int count = openMailbox(&session, url.hostOrNull(), url.user,
                                url.password, url.port, true);
  // Nothing was changed on the server: no QUIT needed.
  session.close();
  return count;
}

namespace {

// The login choice of the run's options for pop3.
Pop3Settings runSessionSettings(const ServerUrl& pop3) {
  Pop3Settings settings;
  settings.useApop = runOptions().useApop;
  settings.useTls = pop3.isTls;
  settings.bearer = pop3.bearer;
  return settings;
}

}  // namespace

bool doPOP3(const ServerUrl& pop3) {
  const RunOptions& run = runOptions();
  MailDownloadOptions options;
  options.readOnly = run.readOnly;
  options.forceDelete = run.forceDelete;
  options.pipelining = run.pipelining;
  return downloadMail(pop3, options, runSessionSettings(pop3), report());
}

int getMailStatus(const ServerUrl& pop3) {
  return queryMailStatus(pop3, runSessionSettings(pop3));
}
