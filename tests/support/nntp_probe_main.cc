// nntp_probe: drives one NntpSession from a script on standard input, for
// the tests against a real news server. One command per line, words
// separated by blanks; "-" stands for an empty word:
//
//   connect HOST PORT USER PASSWORD reading|posting
//   group NAME                 next
//   score SUBSTRING VALUE      (a header line holding SUBSTRING scores VALUE)
//   threshold VALUE            xref on|off
//   fetch GROUP NUMBER article|head
//   xover FIRST LAST           xhdr HEADER FIRST LAST [STOP_AFTER]
//   newgroups TIMEFILE update|keep
//   post FILE                  ihave FILE MESSAGE-ID
//   close quit|noquit
//
// Every command prints one JSON object on a line of its own: "cmd", "result",
// "error" (the session's errorText; a killed fetch's reason), "sent" (the
// command lines sent, from the trace) and, where there is one, "data" (the
// buffer's bytes up to its position, or the buffer's contents after a listing),
// "calls" (callback calls) and the numbers of GROUP and NEXT. Bytes above 0x7e
// and controls are written as \u00XX, so that a reader decodes them as Latin-1.

#include <stdio.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_stream.h"
#include "nntp/nntp_session.h"
#include "run/version.h"

namespace {

std::string jsonString(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b > 0x7e) {
      char escape[8];
      ::snprintf(escape, sizeof escape, "\\u%04x", b);
      out.append(escape);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(jsonString(items[i]));
  }
  out.push_back(']');
  return out;
}

std::string word(const std::vector<std::string>& words, std::size_t i) {
  if (i >= words.size() || words[i] == "-") return std::string();
  return words[i];
}

long number(const std::vector<std::string>& words, std::size_t i) {
  return std::strtol(word(words, i).c_str(), nullptr, 10);
}

class Probe {
 public:
  Probe() {
    session_.setTraceSink([this](bool isSent, std::string_view line) {
      if (isSent) sent_.emplace_back(line);
    });
  }

  void run(const std::vector<std::string>& words);

 private:
  Scorer scorer() const;
  void print(const std::string& command, int result,
             const std::string& extra = std::string());
  std::string bufferUpToPosition() {
    return std::string(session_.buffer().contents().substr(
        0, static_cast<std::size_t>(session_.buffer().tell())));
  }
  std::string bufferContents() {
    return std::string(session_.buffer().contents());
  }
  int postFile(const std::vector<std::string>& words, bool isIhave);

  NntpSession session_;
  std::vector<std::string> sent_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, long>> scores_;
  long threshold_ = 0;
  // The kill reason of the last fetch that was killed, shown as its error.
  std::string killReason_;
  bool isXrefOn_ = false;
};

Scorer Probe::scorer() const {
  return Scorer{threshold_,
                [this](const std::string&, const std::string& line) {
                  long sum = 0;
                  for (const auto& [text, value] : scores_) {
                    if (line.find(text) != std::string::npos) sum += value;
                  }
                  return sum;
                }};
}

void Probe::print(const std::string& command, int result,
                  const std::string& extra) {
  ::printf("{\"cmd\": %s, \"result\": %d, \"error\": %s, \"sent\": %s%s}\n",
           jsonString(command).c_str(), result,
           jsonString(killReason_.empty() ? session_.errorText() : killReason_)
               .c_str(),
           jsonList(sent_).c_str(), extra.c_str());
  ::fflush(stdout);
  sent_.clear();
  calls_.clear();
  killReason_.clear();
}

int Probe::postFile(const std::vector<std::string>& words, bool isIhave) {
  FileStream file;
  if (!file.open(word(words, 1).c_str(), FileStream::kRead, true, false)) {
    return -1;
  }
  const long length = file.size();
  const PostResult result =
      isIhave ? session_.ihave(&file, length, word(words, 2), kNewsreaderHeader)
              : session_.post(&file, length, kNewsreaderHeader);
  const bool isAtEnd = file.tell() == length;
  file.close();
  return isAtEnd ? static_cast<int>(result) : -2;
}

void Probe::run(const std::vector<std::string>& words) {
  const std::string& command = words[0];
  if (command == "connect") {
    const bool ok =
        session_.connect(word(words, 1), word(words, 3), word(words, 4),
                         number(words, 2), word(words, 5) == "posting");
    print(command, ok ? 1 : 0,
          std::string(", \"postingForbidden\": ") +
              (session_.isPostingForbidden() ? "true" : "false"));
  } else if (command == "group") {
    long count = -1, first = -1, last = -1;
    const int result = static_cast<int>(
        session_.selectGroup(word(words, 1), &count, &first, &last));
    std::ostringstream extra;
    extra << ", \"count\": " << count << ", \"first\": " << first
          << ", \"last\": " << last;
    print(command, result, extra.str());
  } else if (command == "next") {
    long n = 0;
    const int result = static_cast<int>(session_.next(&n));
    print(command, result, ", \"number\": " + std::to_string(n));
  } else if (command == "score") {
    scores_.emplace_back(word(words, 1), number(words, 2));
    print(command, 1);
  } else if (command == "threshold") {
    threshold_ = number(words, 1);
    print(command, 1);
  } else if (command == "xref") {
    isXrefOn_ = word(words, 1) == "on";
    print(command, 1);
  } else if (command == "fetch") {
    FetchJob job;
    job.group = word(words, 1);
    job.number = number(words, 2);
    job.headFirst = word(words, 3) == "head";
    const Scorer score = scorer();
    if (!scores_.empty()) job.scorer = &score;
    const int result = static_cast<int>(session_.fetchArticle(&job));
    if (isXrefOn_ && job.xref) calls_.push_back("xref " + *job.xref);
    if (job.result == FetchResult::Killed) killReason_ = job.killReason;
    const std::string data = bufferUpToPosition();
    print(
        command, result,
        ", \"data\": " + jsonString(data) + ", \"calls\": " + jsonList(calls_));
  } else if (command == "xover") {
    const bool ok = session_.xover(number(words, 1), number(words, 2));
    print(command, ok ? 1 : 0, ", \"data\": " + jsonString(bufferContents()));
  } else if (command == "xhdr") {
    const long stopAfter = words.size() > 4 ? number(words, 4) : -1;
    const bool ok = session_.xhdr(
        word(words, 1), number(words, 2), number(words, 3),
        [this, stopAfter](XhdrKind kind, std::string_view text) {
          calls_.push_back(std::to_string(static_cast<int>(kind)) + " " +
                           std::string(text));
          return stopAfter < 0 || static_cast<long>(calls_.size()) < stopAfter;
        });
    print(command, ok ? 1 : 0, ", \"calls\": " + jsonList(calls_));
  } else if (command == "newgroups") {
    const bool ok =
        session_.listNewGroups(word(words, 1), word(words, 2) == "update");
    print(command, ok ? 1 : 0, ", \"data\": " + jsonString(bufferContents()));
  } else if (command == "post" || command == "ihave") {
    print(command, postFile(words, command == "ihave"));
  } else if (command == "close") {
    session_.close(word(words, 1) == "quit");
    print(command, 1);
  } else {
    print(command, -9);
  }
}

}  // namespace

int main() {
  Probe probe;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream split(line);
    std::vector<std::string> words;
    for (std::string w; split >> w;) words.push_back(w);
    if (!words.empty()) probe.run(words);
  }
  return 0;
}
