#pragma once
// Mail reception: the two entry points that the driver calls, doPOP3 (receive
// mode: every message of the POP3 mailbox into the packet's mail area, deleted
// on the server) and getMailStatus (query mode: how many messages wait), and
// the copy of one received message into the packet.
//
// Deletion rules of doPOP3:
//   default  each message is deleted (DELE) right after it was copied into
//            the packet; the closing QUIT commits the deletions. A broken
//            connection sends no QUIT, so the server keeps everything; the
//            stored-mail record (mail/stored_mail_record.h) names what was
//            stored, and the next run passes those messages over: it
//            deletes them without storing them again, and says how many.
//   -r       nothing is deleted; the closing QUIT is still sent.
//   -D       after each message but the last, QUIT commits its deletion and
//            a new connection fetches the next one (always number 1). With
//            -r as well, -D has no effect: nothing is deleted, so there is
//            nothing to commit and no reconnection.
//   -P       with PIPELINING in the server's CAPA list, RETRs go out a
//            window ahead of their answers and each DELE after its message
//            is stored (RFC 2449); -D keeps one command at a time.
// Before every QUIT that commits deletions the packet is flushed to disk;
// if that fails, the connection is closed without QUIT (nothing of that
// session is deleted) and doPOP3 fails.
//
// Main thread only.

#include <functional>

#include "mail/pop3_session.h"
#include "packet/packet_writer.h"
#include "run/run_options.h"

class FileStream;

// The packet's mail area.
inline constexpr const char* kMailAreaName = "Email";
inline constexpr const char* kMailEncoding = "bn";

// Receive mode: downloads all mail of pop3 into the packet. Returns true on
// success, false on failure (which it has logged itself).
[[nodiscard]] bool doPOP3(const ServerUrl& pop3);

// Query mode: how much mail waits on pop3. Returns a negative number on
// error, 0 when there is no mail, a positive number when mail is waiting.
[[nodiscard]] int getMailStatus(const ServerUrl& pop3);

// The temporary mail stream grows in steps of this many bytes.
inline constexpr std::size_t kMailStreamIncrement = 4096;

// What doPOP3 takes from the run's options, made explicit for tests.
struct MailDownloadOptions {
  bool readOnly = false;     // -r
  bool forceDelete = false;  // -D
  // -P: RETR and DELE in flight when the server's CAPA lists PIPELINING.
  bool pipelining = false;
};

// With -P, RETR commands go out this far ahead of their answers.
inline constexpr int kPop3PipelineWindow = 64;

// Appends the message held in *stream (its bytes from 0 to its current
// position) to the mail area of packet, as one length-framed message. An
// empty message (position 0) adds nothing and succeeds. A failed copy (a
// short read of the stream, a full disk) reports "write mail" with the
// system error text on standard error and returns false; nothing of the
// message then stays in the packet. On success *place (may be nullptr)
// says where the message was stored (nothing for an empty one).
[[nodiscard]] bool copyMailToPacket(FileStream* stream, PacketWriter& packet,
                                    PacketWriter::StoredPlace* place = nullptr);
// The same into the run's packet (report()).
[[nodiscard]] bool copyMailToPacket(FileStream* stream);

// doPOP3 with its settings explicit: session holds the login choice, the
// run's flags and the pauses; its commitGuard is replaced by the flush of
// packet. Returns true when every message was handled (also when there was
// none), false on any failure (logged).
[[nodiscard]] bool downloadMail(const ServerUrl& url,
                                const MailDownloadOptions& options,
                                Pop3Settings session, PacketWriter& packet);

// getMailStatus with its session settings explicit. Returns the number of
// messages waiting, or -1 when the mailbox could not be queried (logged).
int queryMailStatus(const ServerUrl& url, Pop3Settings session);
