#include "mail/mail_download.h"

// How it works: one Pop3Session fetches the messages in order (RETR n into
// a reused MemoryStream, copy into the packet, DELE n) and QUIT at the end
// makes the deletions effective (RFC 1939 section 6, UPDATE state). The
// message number on the server restarts at 1 after each -D reconnection,
// because the messages before it were deleted and committed.
//
// A message is copied into the packet only once it is complete, so the
// packet lock is never held during network I/O.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/file_stream.h"
#include "base/format.h"
#include "base/program.h"
#include "packet/report_writer.h"

namespace {

// Writes "<what>: <system error text>" to standard error.
void reportSystemError(const char* what) {
  const int error = errno;
  printToDescriptor(2, "%s: %s\n", what, systemErrorText(error).c_str());
  errno = error;
}

// Copies count bytes from the start of *stream into the open message.
bool copyStreamBytes(FileStream* stream, long count, PacketWriter& packet) {
  if (stream->seek(0, 0) != 0) {
    reportSystemError("read mail");
    return false;
  }
  std::vector<char> chunk(
      std::min(static_cast<std::size_t>(count), kMailCopyChunkBytes));
  long left = count;
  while (left > 0) {
    const std::size_t want = left < static_cast<long>(chunk.size())
                                 ? static_cast<std::size_t>(left)
                                 : chunk.size();
    const ssize_t got = stream->read(chunk.data(), want);
    if (got < 0 || static_cast<std::size_t>(got) < want) {
      reportSystemError("read mail");
      return false;
    }
    const ssize_t put = packet.write(chunk.data(), want);
    if (put < 0 || static_cast<std::size_t>(put) < want) {
      reportSystemError("write mail");
      return false;
    }
    left -= static_cast<long>(want);
  }
  return true;
}

// Everything one download needs besides the session.
struct Download {
  const ServerUrl& url;
  const MailDownloadOptions& options;
  PacketWriter& packet;
  MemoryStream stream;
  // A QUIT was held back because the packet could not be flushed.
  bool wasCommitRefused = false;
};

// The commit guard: the packet must be on disk before QUIT lets the server
// forget the messages in it.
bool flushBeforeCommit(Download* download) {
  if (download->packet.flushToDisk()) return true;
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

// Ends the session with -D after one message and opens a new one. Returns
// the new count of messages, or -1 on failure (logged, session closed).
int reconnect(Download* download, Pop3Session* session) {
  (void)session->quit();  // its answer changes nothing; a refusal is logged
  session->close();
  if (download->wasCommitRefused) return -1;
  const ServerUrl& url = download->url;
  const int count =
      session->open(url.hostOrNull(), url.user, url.password, url.port, false);
  if (count < 0) {
    report().logLine(true, "%s: cannot reconnect to pop3 server %s\n",
                     programName(), url.hostOrNull());
  }
  return count;
}

// Fetches messages 1 .. count; see downloadMail.
bool fetchAll(Download* download, Pop3Session* session, int count) {
  const bool isDeleting = !download->options.readOnly;
  // With -r nothing is deleted, so a reconnection would fetch message 1
  // again and again: -D counts only when deleting.
  const bool isReconnecting = isDeleting && download->options.forceDelete;
  int number = 1;  // on the server; restarts after a reconnection
  for (int position = 1; position <= count; ++position, ++number) {
    printToConsole("\r%lld%%", static_cast<long long>(position) * 100 / count);
    Pop3Status status = session->retr(number);
    if (status != Pop3Status::Ok) {
      session->cleanUp(status);
      return false;
    }
    if (session->receiveMessage(&download->stream) != 0) {
      session->cleanUp(Pop3Status::NoReply);
      return false;
    }
    if (!copyMailToPacket(&download->stream, download->packet)) {
      session->cleanUp(Pop3Status::Ok);  // no QUIT: nothing gets deleted
      report().logLine(true, "%s: cannot copy mail into SOUP file\n",
                       programName());
      return false;
    }
    if (isDeleting) {
      status = session->dele(number);
      if (status != Pop3Status::Ok) {
        session->cleanUp(status);
        return false;
      }
    }
    if (isReconnecting && position < count) {
      const int newCount = reconnect(download, session);
      if (newCount < 0) return false;
      // Messages that arrived meanwhile wait for the next run.
      if (newCount == 0) count = 0;
      number = 0;
    }
  }
  return true;
}

}  // namespace

bool copyMailToPacket(FileStream* stream, PacketWriter& packet) {
  const long length = stream->tell();
  if (length <= 0) return true;
  PacketMessage message(packet, kMailAreaName, kMailEncoding);
  return copyStreamBytes(stream, length, packet);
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
  Download download{url, options, packet, MemoryStream(), false};
  if (!download.stream.openTemp(kMailStreamIncrement)) {
    report().logLine(true, "%s: cannot open temporary mail file\n",
                     programName());
    return false;
  }
  settings.commitGuard = [&download] { return flushBeforeCommit(&download); };
  Pop3Session session(std::move(settings));
  const int count =
      session.open(url.hostOrNull(), url.user, url.password, url.port, false);
  if (count < 0) return false;  // the session has reported what it could
  if (!fetchAll(&download, &session, count)) return false;
  printToConsole("\r                    \r");
  (void)session.quit();  // a refusal is logged; the packet is complete
  session.close();
  return !download.wasCommitRefused;
}

int queryMailStatus(const ServerUrl& url, Pop3Settings settings) {
  if (!url.host) {
    report().logLine(true, "%s: no pop3 server defined\n", programName());
    return -1;
  }
  Pop3Session session(std::move(settings));
  const int count =
      session.open(url.hostOrNull(), url.user, url.password, url.port, true);
  // Nothing was changed on the server: no QUIT needed.
  session.close();
  return count;
}

bool doPOP3(const ServerUrl& pop3) {
  const RunOptions& run = runOptions();
  MailDownloadOptions options;
  options.readOnly = run.readOnly;
  options.forceDelete = run.forceDelete;
  Pop3Settings settings;
  settings.useApop = run.useApop;
  settings.useTls = pop3.isTls;
  return downloadMail(pop3, options, std::move(settings), report());
}

int getMailStatus(const ServerUrl& pop3) {
  Pop3Settings settings;
  settings.useApop = runOptions().useApop;
  settings.useTls = pop3.isTls;
  return queryMailStatus(pop3, std::move(settings));
}
