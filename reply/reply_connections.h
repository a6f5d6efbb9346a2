#pragma once
// The connection table of a send run: the SMTP link and one news link per
// news destination (at most kMaxSendNntpServers), each a session and a
// state. Connections are opened by connect workers as soon as the run
// starts and closed by disconnect workers at its end, in parallel.
//
// Threads: the main thread calls every member function. A link's session
// belongs to its worker while the state is kConnecting and to the main
// thread while it is kConnected; the state itself may be read at any time.

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/thread.h"
#include "nntp/nntp_session.h"
#include "reply/smtp_session.h"
#include "run/run_options.h"

class ReplyConnections {
 public:
  // The state of a link.
  static constexpr int kConnecting = 0;
  static constexpr int kConnected = 1;
  static constexpr int kUnavailable = -1;  // none, failed, closed, given up

  // Link numbers: the SMTP link, then news link i = kFirstNewsLink + i.
  static constexpr int kSmtpLink = 0;
  static constexpr int kFirstNewsLink = 1;
  static constexpr int kLinkCount = kFirstNewsLink + kMaxSendNntpServers;

  // stopAll waits at most this long for the links to close.
  static constexpr int kStopWaitSeconds = 5;
  // reconnectSmtp pauses this long between closing and connecting again.
  static constexpr int kReconnectPauseMs = 1000;

  // The destinations: smtp, and the first newsCount entries of news;
  // smtpPipelining (-P) lets the SMTP link pipeline where offered.
  ReplyConnections(const ServerUrl& smtp,
                   const std::array<ServerUrl, kMaxSendNntpServers>& news,
                   int newsCount, bool smtpPipelining = false);
  // Joins every worker. A worker still waiting for a server that does not
  // answer (stopAll gave up on it) is released by ending the run's
  // connections (stopRun) first. Open sessions close without QUIT.
  ~ReplyConnections();
  ReplyConnections(const ReplyConnections&) = delete;
  ReplyConnections& operator=(const ReplyConnections&) = delete;

  // Starts a connect worker for the SMTP link and every news link with a
  // destination (state kConnecting); links without a host are unavailable.
  // Without any news destination, news link 0 is unavailable at once.
  void startAll();
  // Waits until link's state is no longer kConnecting; true if connected.
  [[nodiscard]] bool waitFor(int link);
  // Starts a disconnect worker for every link that is connected or still
  // connecting (it waits for the attempt to end; then SMTP: QUIT without
  // waiting, news: QUIT), then waits up to kStopWaitSeconds until every link
  // is unavailable. The SMTP link's mail in flight is settled first.
  void stopAll();
  // Reads the final reply of the SMTP link's mail in flight, if any, on the
  // calling thread (SmtpSession::settle), and logs what the session says
  // (reply/smtp_log.h). The connect worker logs the connect's lines before
  // its own "connected to" or "cannot connect to".
  void settleSmtp();
  // Closes the SMTP link, pauses kReconnectPauseMs and starts a new connect
  // worker for it.
  void reconnectSmtp();
  // Gives news link i up for the rest of the run (no QUIT at the end).
  void giveUpNews(int i);

  int state(int link) const { return links_[link].state.load(); }
  SmtpSession& smtp() { return smtp_; }
  NntpSession& news(int i) { return news_[i]; }
  int newsCount() const { return newsCount_; }
  // The host of news destination i ("" if none).
  const std::string& newsHost(int i) const { return newsHosts_[i]; }

 private:
  struct Link {
    std::atomic<int> state{kUnavailable};
    std::atomic<int> workers{0};  // workers of this link still running
    Thread connector;
    Thread disconnector;
  };

  void setState(int link, int state);
  void startWorker(int link, Thread* thread,
                   void (ReplyConnections::*body)(int));
  void connectWorker(int link);
  void disconnectWorker(int link);

  const ServerUrl& smtpUrl_;
  const std::array<ServerUrl, kMaxSendNntpServers>& newsUrls_;
  const int newsCount_;
  const bool smtpPipelining_;
  std::array<std::string, kMaxSendNntpServers> newsHosts_;
  SmtpSession smtp_;
  std::array<NntpSession, kMaxSendNntpServers> news_;
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  std::array<Link, kLinkCount> links_;  // last: the workers go first
};
