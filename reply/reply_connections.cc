/*
 * Opens, tracks and closes the SMTP link and the news links of a send run on worker threads. A
 * link is marked as connecting before its worker starts, the worker publishes the outcome as the
 * link's state, and waitFor holds the caller until then. That state also hands over the session,
 * so a worker must be done with it before it reports the link connected. stopAll closes the links
 * within a bounded wait, and the destructor joins whatever still runs.
 */
#include "reply/reply_connections.h"

// How it works: every state change goes through setState, which wakes
// waitFor, so a waiting main thread goes on as soon as a connect worker is
// done (it never sleeps out a polling interval). Each link has one worker
// Thread at a time; starting the next one first joins the finished one.

#include <chrono>

#include "base/program.h"
#include "packet/report_writer.h"
#include "reply/smtp_log.h"
#include "run/run_control.h"

namespace {

bool hasHost(const ServerUrl& url) { return url.host && !url.host->empty(); }

}  // namespace

// smtp and news are kept as references, so the caller's objects must outlive this one and its
// workers. A newsCount above kMaxSendNntpServers is cut to it, which keeps the array indexes in
// range.
ReplyConnections::ReplyConnections(
    const ServerUrl& smtp,
    const std::array<ServerUrl, kMaxSendNntpServers>& news, int newsCount,
    bool smtpPipelining)
    : smtpUrl_(smtp),
      newsUrls_(news),
      newsCount_(newsCount < kMaxSendNntpServers ? newsCount
                                                 : kMaxSendNntpServers),
      smtpPipelining_(smtpPipelining) {
  for (int i = 0; i < newsCount_; ++i)
    newsHosts_[i] = news[i].host.value_or("");
}

ReplyConnections::~ReplyConnections() {
  // One running worker is enough to call stopRun, which acts on the whole run, so the loop ends
  // there. It must come before the joins, which could otherwise wait on a silent server.
  for (const Link& link : links_) {
    if (link.workers.load() > 0) {
      stopRun();
      break;
    }
  }
  for (Link& link : links_) {
    link.connector.join();
    link.disconnector.join();
  }
}

void ReplyConnections::setState(int link, int state) {
  {
    // The state is atomic, yet the lock is needed: without it a change could fall between
    // waitFor's test and its sleep, and the wakeup would be missed.
    std::lock_guard<std::mutex> guard(stateMutex_);
    links_[link].state.store(state);
  }
  stateChanged_.notify_all();
}

// Requires: the previous worker on thread has ended (its state was set).
void ReplyConnections::startWorker(int link, Thread* thread,
                                   void (ReplyConnections::*body)(int)) {
  thread->join();
  // Counted before the thread starts, so the destructor sees the worker even if its body has not
  // begun.
  links_[link].workers.fetch_add(1);
  thread->start([this, link, body] {
    (this->*body)(link);
    links_[link].workers.fetch_sub(1);
  });
}

void ReplyConnections::startAll() {
  if (hasHost(smtpUrl_)) {
    // The state must be set before the worker starts. In the other order a fast worker's result
    // could be overwritten by kConnecting, and waitFor would never return.
    setState(kSmtpLink, kConnecting);
    startWorker(kSmtpLink, &links_[kSmtpLink].connector,
                &ReplyConnections::connectWorker);
  }
  for (int i = 0; i < newsCount_; ++i) {
    // A destination without a host keeps its link number and stays kUnavailable; later ones do not
    // move up.
    if (!hasHost(newsUrls_[i])) continue;
    setState(kFirstNewsLink + i, kConnecting);
    startWorker(kFirstNewsLink + i, &links_[kFirstNewsLink + i].connector,
                &ReplyConnections::connectWorker);
  }
}

bool ReplyConnections::waitFor(int link) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  // The loop tests again after each wakeup, since notify_all reports changes of any link and the
  // wait also ends after a second.
  while (links_[link].state.load() == kConnecting) {
    (void)stateChanged_.wait_for(lock, std::chrono::seconds(1));
  }
  return links_[link].state.load() == kConnected;
}

void ReplyConnections::connectWorker(int link) {
  if (link == kSmtpLink) {
    // The host can be dereferenced because startAll and reconnectSmtp start this worker only after
    // hasHost.
    const std::string& host = *smtpUrl_.host;
    SmtpLogin login;
    login.useTls = smtpUrl_.isTls;
    login.user = smtpUrl_.user;
    login.password = smtpUrl_.password;
    login.bearer = smtpUrl_.bearer;
    login.pipelining = smtpPipelining_;
    const SmtpConnect result = smtp_.connect(host, smtpUrl_.port, login);
    logSmtpNotes(&smtp_);  // why it failed comes before "cannot connect"
    // A gateway that answered has said why it failed; only silence is
    // "cannot connect".
    if (result != SmtpConnect::Refused) {
      report().logLine(true,
                       result == SmtpConnect::Connected
                           ? "%s: connected to smtp gateway %s\n"
                           : "%s: cannot connect to smtp gateway %s\n",
                       programName(), host.c_str());
    }
    const bool ok = result == SmtpConnect::Connected;
    // Set last, after logging: from here on the main thread may use smtp_, and its own log lines
    // follow the connect's.
    setState(link, ok ? kConnected : kUnavailable);
    return;
  }
  // Turns the link number back into a news index: link 3 is news destination 2.
  const int i = link - kFirstNewsLink;
  const ServerUrl& url = newsUrls_[i];
  NntpSession& session = news_[i];
  session.setTls(url.isTls);
  session.setStartTls(url.isStartTls);
  if (session.connect(*url.host, url.user.value_or(""),
                      url.password.value_or(""), url.port, true)) {
    report().logLine(true, "%s: connected to news server %s (post)\n",
                     programName(), url.host->c_str());
    setState(link, kConnected);
  } else {
    // errorText is read before the state changes, while the session still belongs to this worker.
    report().logLine(
        true, "%s: cannot connect to news server %s (post):\n\t%s\n",
        programName(), url.host->c_str(), session.errorText().c_str());
    setState(link, kUnavailable);
  }
}

void ReplyConnections::disconnectWorker(int link) {
  // Lets a connect attempt still under way finish first; if it failed, there is nothing to close.
  if (!waitFor(link)) return;
  if (link == kSmtpLink) {
    smtp_.close();
  } else {
    news_[link - kFirstNewsLink].close(true);
  }
  // Only after the close, because stopAll takes kUnavailable as the sign that the link is done.
  setState(link, kUnavailable);
}

void ReplyConnections::settleSmtp() {
  // While the link is still connecting, the session belongs to its worker and must not be touched
  // here.
  if (state(kSmtpLink) != kConnected) return;
  smtp_.settle();
  logSmtpNotes(&smtp_);  // the settle took its own; nothing is left behind
}

void ReplyConnections::stopAll() {
  // Has to precede the disconnect workers, which take over the session.
  settleSmtp();
  for (int link = 0; link < kLinkCount; ++link) {
    if (state(link) != kUnavailable) {
      // The disconnector is a Thread of its own because the connector may still be running;
      // reusing that one would block in startWorker's join.
      startWorker(link, &links_[link].disconnector,
                  &ReplyConnections::disconnectWorker);
    }
  }
  std::unique_lock<std::mutex> lock(stateMutex_);
  (void)stateChanged_.wait_for(lock, std::chrono::seconds(kStopWaitSeconds),
                               [this] {
                                 // Links that never had a host are kUnavailable from the start and
                                 // do not hold up the wait. On a timeout the workers left over are
                                 // dealt with by the destructor.
                                 for (const Link& l : links_) {
                                   if (l.state.load() != kUnavailable)
                                     return false;
                                 }
                                 return true;
                               });
}

void ReplyConnections::reconnectSmtp() {
  links_[kSmtpLink].connector.join();  // it ended: the state was set
  smtp_.close();
  // Keeps the link out of use during the pause, and for good if there is no host to connect to.
  setState(kSmtpLink, kUnavailable);
  sleepMilliseconds(kReconnectPauseMs);
  if (!hasHost(smtpUrl_)) return;
  setState(kSmtpLink, kConnecting);
  startWorker(kSmtpLink, &links_[kSmtpLink].connector,
              &ReplyConnections::connectWorker);
}

void ReplyConnections::giveUpNews(int i) {
  // The session itself is left open; the state alone makes waitFor return false for later articles
  // and stopAll pass the link over.
  setState(kFirstNewsLink + i, kUnavailable);
}
