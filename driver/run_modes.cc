#include "driver/run_modes.h"

namespace {

// Parts of the query mode's exit code.
constexpr int kMailQueryError = 3;
constexpr int kMailWaiting = 4;
constexpr int kNewsQueryError = 9;
constexpr int kNewsWaiting = 16;

int partOf(int status, int onError, int onWaiting) {
  if (status < 0) return onError;
  return status > 0 ? onWaiting : 0;
}

int receive(const RunOptions& options, const ModeOperations& operations) {
  bool hasFailed = false;
  if (options.getMail && !operations.doPOP3(options.pop3)) hasFailed = true;
  // The news part runs even if the mail part failed.
  if (options.getNews) {
    const bool isOk = options.summary ? operations.sumNews()
                                      : operations.getNews(options.strategy);
    if (!isOk) hasFailed = true;
  }
  return hasFailed ? 1 : 0;
}

int query(const RunOptions& options, const ModeOperations& operations) {
  std::optional<int> mailStatus;
  std::optional<int> newsStatus;
  if (options.getMail) mailStatus = operations.getMailStatus(options.pop3);
  if (options.getNews) newsStatus = operations.getNewsStatus();
  return queryExitCode(mailStatus, newsStatus);
}

}  // namespace

int queryExitCode(std::optional<int> mailStatus,
                  std::optional<int> newsStatus) {
  int code = 0;
  if (mailStatus) code += partOf(*mailStatus, kMailQueryError, kMailWaiting);
  if (newsStatus) code += partOf(*newsStatus, kNewsQueryError, kNewsWaiting);
  return code;
}

int runMode(const RunOptions& options, const ModeOperations& operations) {
  switch (options.mode) {
    case RunMode::Receive:
      return receive(options, operations);
    case RunMode::Send:
      return operations.sendReplies(options.strategy) ? 0 : 1;
    case RunMode::CatchUp:
      return operations.catchupNews(options.catchUpKeep) ? 0 : 1;
    case RunMode::Query:
      return query(options, operations);
  }
  return 1;  // not reached: every mode is handled above
}
