#pragma once
// Scripted SMTP servers for the tests of the send path, on top of
// ScriptServer (tests/support); the NNTP server is fake_nntp_server.h. Every
// line the client sends is recorded by the ScriptConnection; message text lines
// are recorded as they arrive. Tests only.

#include <functional>
#include <string>

#include "tests/support/script_server.h"

// Answers one client line with raw bytes ("250 ok\r\n"); an empty answer
// drops the connection.
using LineAnswer = std::function<std::string(const std::string& line)>;

// 250 to everything, 354 to DATA, 221 to QUIT, and "250 queued" after the
// text (". DATA").
std::string defaultSmtpAnswer(const std::string& line);

// An SMTP gateway: sends greeting, then answers each command with answer;
// after a 3xx answer (354 to DATA) reads the text up to the lone "." and
// answers that "." with answer(". DATA") (". <the command>").
ScriptServer::Handler smtpHandler(LineAnswer answer = defaultSmtpAnswer,
                                  std::string greeting = "220 test ready\r\n");
