#include "tests/support/test_servers.h"

#include <utility>

namespace {

// Serves commands until the client leaves or an answer is empty. After a
// command answered with a 3xx line, the lines up to "." are the data; that
// "." is answered as ". <command>".
void serveLines(ScriptConnection& c, const LineAnswer& answer,
                const std::string& greeting) {
  if (!c.send(greeting)) return;
  std::string line;
  std::string dataCommand;
  while (c.readLine(&line)) {
    if (!dataCommand.empty() && line != ".") continue;
    const std::string question =
        dataCommand.empty() ? line : ". " + dataCommand;
    dataCommand.clear();
    const std::string reply = answer(question);
    if (reply.empty()) {
      c.drop();
      return;
    }
    if (!c.send(reply)) return;
    if (question[0] != '.' && reply[0] == '3') dataCommand = line;
  }
}

}  // namespace

std::string defaultSmtpAnswer(const std::string& line) {
  if (line == "DATA") return "354 go ahead\r\n";
  if (line == "QUIT") return "221 bye\r\n";
  if (line == ". DATA") return "250 queued\r\n";
  return "250 ok\r\n";
}

ScriptServer::Handler smtpHandler(LineAnswer answer, std::string greeting) {
  return [answer = std::move(answer), greeting = std::move(greeting)](
             ScriptConnection& c) { serveLines(c, answer, greeting); };
}
