#pragma once
// One mail reply, to the MAILER command or over the SMTP link.

#include <optional>
#include <string>

class FileStream;
class ReplyConnections;

// Sends the mail of length bytes at file's position. With mailer set, logs
// "mailing to <To header>" and pipes the mail to that command; the SMTP
// link is not used. Otherwise waits for the SMTP link (not connected:
// false, the connect worker has said why) and sends it there with
// recipientSuffix (-E); a mail that did not go out logs "cannot deliver
// mail" (report wanted), and when the gateway may be out of step also
// "reconnecting..." and renews the link. True when the mail was delivered.
[[nodiscard]] bool sendMail(ReplyConnections& links, FileStream* file,
                            long length,
                            const std::optional<std::string>& mailer,
                            const std::optional<std::string>& recipientSuffix);
