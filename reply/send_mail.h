#pragma once
// One mail reply, to the MAILER command or over the SMTP link.

#include <functional>
#include <optional>
#include <string>

class FileStream;
class ReplyConnections;

// clang-format off
enum class [[nodiscard]] MailSent {
  Failed = 0,     // not delivered (said why)
  Delivered = 1,  // the command took it, or the gateway's final reply came
  InFlight = 2,   // the text went to a pipelining gateway; whether it was
                  // delivered goes to the MailSettled given
};
// clang-format on

// Gets, for a mail that was InFlight, whether it was delivered after all.
using MailSettled = std::function<void(bool isDelivered)>;

// Sends the mail of length bytes at file's position. With mailer set, logs
// "mailing to <To header>" and pipes the mail to that command; the SMTP
// link is not used. Otherwise waits for the SMTP link (not connected:
// Failed, the connect worker has said why) and sends it there with
// recipientSuffix (-E); a mail that did not go out logs "cannot deliver
// mail" (report wanted), and when the gateway may be out of step also
// "reconnecting..." and renews the link. With onSettled set, a pipelining
// link may leave the mail InFlight; onSettled then runs on the main thread
// during a later sendMail or ReplyConnections::settleSmtp, after "cannot
// deliver mail" when it was not delivered (the link is renewed by the
// mail that finds it lost, not by the mail in flight).
MailSent sendMail(ReplyConnections& links, FileStream* file, long length,
                  const std::optional<std::string>& mailer,
                  const std::optional<std::string>& recipientSuffix,
                  const MailSettled& onSettled = {});
