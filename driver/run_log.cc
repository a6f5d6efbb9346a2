#include "driver/run_log.h"

#include "base/format.h"
#include "base/line_socket.h"
#include "base/program.h"
#include "driver/credentials.h"
#include "packet/report_writer.h"

namespace {

// How the logs show a string that was not given.
constexpr const char* kNoneText = "(null)";

std::string shown(const std::optional<std::string>& text) {
  return text ? *text : std::string(kNoneText);
}

// "<scheme>://" ("pop3s://" and so on for TLS) + user + ";auth=<mechanism>"
// (for a token login) + ":*@" (only with a user) + host + ":<port>" (only when
// set) + "\n"; the password is never shown.
std::string serverText(const char* scheme, const ServerUrl& url,
                       bool showsUser) {
  std::string text = formatString("%s%s://", scheme, url.isTls ? "s" : "");
  if (showsUser && url.user) {
    text += printableOnOneLine(*url.user) + loginMechanismText(url) + ":*@";
  }
  text += shown(url.host);
  if (url.port != -1) text += formatString(":%d", url.port);
  return text + "\n";
}

std::string commandLineText(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    const std::size_t scheme = args[i].find("://");
    if (scheme == std::string::npos) {
      text += args[i];
    } else {
      text += args[i].substr(0, scheme + 3) + "...";
    }
  }
  return text + "\n";
}

}  // namespace

std::string reportSubject(const RunOptions& options) {
  std::string subject;
  if (doNntpServersMatter(options)) {
    for (int i = 0; i < options.nntpCount; ++i)
      subject += shown(options.nntp[i].host) + " ";
  }
  if (doesPop3ServerMatter(options) && options.pop3.host)
    subject += *options.pop3.host + " ";
  if (options.mode == RunMode::Send && options.smtp.host)
    subject += *options.smtp.host;
  return subject;
}

std::vector<std::string> startLogLines(const std::vector<std::string>& args,
                                       const RunOptions& options) {
  std::vector<std::string> lines;
  lines.push_back(formatString("%s started\n", kVersionString));
  lines.push_back(commandLineText(args));
  lines.push_back(
      formatString("home directory: %s\n", options.homeDirectory.c_str()));
  lines.push_back(
      formatString("newsrc file:    %s\n", options.newsrcPath.c_str()));
  lines.push_back(
      formatString("kill file:      %s\n", options.scorePath.c_str()));
  if (doNntpServersMatter(options)) {
    for (int i = 0; i < options.nntpCount; ++i) {
      lines.push_back(formatString("nntp server%d:   ", i) +
                      serverText("nntp", options.nntp[i], true));
    }
  }
  if (doesPop3ServerMatter(options))
    lines.push_back("pop3 server:    " +
                    serverText("pop3", options.pop3, true));
  if (options.mode == RunMode::Send) {
    lines.push_back("smtp gateway:   " +
                    serverText("smtp", options.smtp, false));
  }
  return lines;
}

void writeStartLog(ReportWriter* report, const std::vector<std::string>& args,
                   const RunOptions& options) {
  report->openReport(reportSubject(options), options.statusMail);
  LogSection section(*report, /*echo=*/false);
  for (const std::string& line : startLogLines(args, options))
    section.line("%s", line.c_str());
}

std::vector<std::string> statisticsLines(unsigned long received,
                                         unsigned long sent,
                                         long elapsedHundredths) {
  if (received + sent == 0) return {};
  long elapsed = elapsedHundredths / 10;  // tenths of a second
  if (elapsed < 1) elapsed = 1;
  const unsigned long throughput =
      (received + sent) * 10UL / static_cast<unsigned long>(elapsed);
  return {
      formatString("%s: totally %lu bytes received, %lu bytes transmitted\n",
                   programName(), received, sent),
      formatString("%s: %ld.%ds elapsed, throughput %ld bytes/s\n",
                   programName(), elapsed / 10, static_cast<int>(elapsed % 10),
                   static_cast<long>(throughput)),
  };
}

void writeFinishLog(ReportWriter* report, int exitCode,
                    long elapsedHundredths) {
  for (const std::string& line :
       statisticsLines(LineSocket::totalReceived(), LineSocket::totalSent(),
                       elapsedHundredths)) {
    report->logLine(true, "%s", line.c_str());
  }
  LogSection section(*report, /*echo=*/false);
  section.line("%s finished, retcode=%d\n", programName(), exitCode);
}
