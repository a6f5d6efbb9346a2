#!/usr/bin/python3
"""Mail, news and sending over a line with a round trip: the real servers
of the tests (a private Dovecot, INN and an SMTP server, started here and
stopped at the end) each behind the loopback delay proxy
(bench/delay_proxy.py), at no delay and at a 50 ms round trip (25 ms each
way, an ordinary home line), with kelpie with and without -P and its peers
in the same invocation:

  mail  N mails (default 100) of 2000 bytes fetched and deleted, the
        mailbox refilled before every run: kelpie, kelpie -P, mpop (it
        pipelines) and fetchmail (one command at a time).
  news  N articles (default 300) of one group from nnrpd: kelpie -t 1,
        kelpie -t 1 -P, kelpie -t 4, and suck.
  send  N mails (default 20) to the SMTP server: kelpie -s, kelpie -s -P,
        and a Python smtplib session (one command at a time, one session).
        The server is a private Postfix (it offers PIPELINING) when this
        runs as root, else aiosmtpd (which does not, so -P gains nothing).

    bench/delay_bench.py [--bin DIR] [--mails N] [--articles N] [--sends N]
                         [--repeat R] [--delays MS,MS]

Each figure is the median of R runs (default 3) in seconds; the ratios are
printed beside them (peer / kelpie: above 1 means kelpie is faster; plain /
-P: what -P gains). Every run is bounded by a timeout, and so is the proxy.
The machine's loopback quick-ACK setting is printed with the figures.
"""

import argparse
import os
import shutil
import smtplib
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))
sys.path.insert(0, HERE)

import realservers  # noqa: E402
from delay_proxy import DelayProxy  # noqa: E402
from mail_bench import median_run, message, quickack_state, run_kelpie, run_mpop  # noqa: E402
from mail_bench import timed as timed_ok  # noqa: E402
import news_bench  # noqa: E402

GROUP = "kelpie.delay"
SENDER = "user@kelpie.test"


class Through:
    """A server as seen through the proxy: its port is the proxy's."""

    def __init__(self, port):
        self.port = port


def run_fetchmail(port, work):
    """fetchmail fetches and deletes everything, handing each message to
    cat (into /dev/null) as its delivery agent; the server offers no TLS,
    so none is tried (sslproto "")."""
    rc = os.path.join(work, "fetchmailrc")
    with open(rc, "w") as f:
        f.write('poll 127.0.0.1 service %d protocol pop3 user "%s" password "%s"\n'
                '  fetchall nokeep sslproto "" mda "/bin/cat >/dev/null"\n'
                % (port, realservers.USER, realservers.PASSWORD))
    os.chmod(rc, 0o600)
    return timed_ok(["fetchmail", "-f", rc, "--nosyslog", "--silent",
                     "--pidfile", os.path.join(work, "pid")], work,
                    {"FETCHMAILHOME": work})


def mail_job(a, kelpie, pop, rtt):
    messages = [message(i, 2000) for i in range(a.mails)]
    with DelayProxy(pop.port, rtt / 2000.0) as proxy:
        through = Through(proxy.port)
        got = {
            "kelpie": median_run(pop, messages, a.repeat, lambda w: run_kelpie(
                kelpie, pop, w, [], port=proxy.port)),
            "kelpie -P": median_run(pop, messages, a.repeat, lambda w: run_kelpie(
                kelpie, pop, w, ["-P"], port=proxy.port)),
        }
        if shutil.which("mpop"):
            got["mpop"] = median_run(pop, messages, a.repeat,
                                     lambda w: run_mpop(through, w))
        if shutil.which("fetchmail"):
            got["fetchmail"] = median_run(pop, messages, a.repeat,
                                          lambda w: run_fetchmail(proxy.port, w))
    return got


def run_news_kelpie(kelpie, port, *options):
    work = tempfile.mkdtemp(prefix="kd-")
    try:
        with open(os.path.join(work, "newsrc"), "wb") as f:
            f.write(b"%s: 0\r\n" % GROUP.encode())
        wall, _cpu, _rss, code, _threads = news_bench.timed(
            [kelpie, "-m", *options, "nntp://127.0.0.1:%d" % port], work,
            {"HOME": work, "PATH": "/usr/bin:/bin"})
        if code != 0:
            with open(os.path.join(work, "stderr.txt"), "rb") as f:
                raise SystemExit("kelpie failed with %d: %s" % (code, f.read()[-800:]))
        if news_bench.packet_bytes(work) == 0:
            raise SystemExit("kelpie fetched nothing")
        return wall
    finally:
        shutil.rmtree(work, ignore_errors=True)


def news_job(a, kelpie, inn, rtt):
    median = lambda run: statistics.median(run() for _ in range(a.repeat))  # noqa: E731
    with DelayProxy(inn.reader_port, rtt / 2000.0) as proxy:
        got = {
            "kelpie -t 1": median(lambda: run_news_kelpie(kelpie, proxy.port, "-t", "1")),
            "kelpie -t 1 -P": median(lambda: run_news_kelpie(kelpie, proxy.port, "-t", "1",
                                                             "-P")),
            "kelpie -t 4": median(lambda: run_news_kelpie(kelpie, proxy.port, "-t", "4")),
        }
        if shutil.which("suck"):
            news_bench.GROUP = GROUP
            got["suck"] = median(lambda: news_bench.run_suck(proxy.port)[0])
    return got


def send_mail(i):
    return (b"From: Kelpie User <%s>\nTo: rcpt%d@example.org\nSubject: delay %d\n\n"
            b"a mail over a slow line\n" % (SENDER.encode(), i, i))


def run_send_kelpie(kelpie, port, mails, *options):
    work = tempfile.mkdtemp(prefix="kd-send-")
    try:
        with open(os.path.join(work, "REPLIES"), "w") as f:
            f.write("MAIL\tmail\tb\n")
        with open(os.path.join(work, "MAIL.MSG"), "wb") as f:
            f.write(b"".join(struct.pack(">I", len(m)) + m for m in mails))
        elapsed = timed_ok([kelpie, "-s", *options, "smtp://127.0.0.1:%d" % port], work)
        left = [f for f in os.listdir(work) if f != "AREAS"]
        if left:
            raise SystemExit("kelpie -s left %s" % left)
        return elapsed
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_smtplib(port, mails):
    started = time.monotonic()
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
        s.ehlo()
        for i, m in enumerate(mails):
            s.sendmail(SENDER, ["rcpt%d@example.org" % i], m.replace(b"\n", b"\r\n"))
    return time.monotonic() - started


def send_job(a, kelpie, smtp, rtt):
    mails = [send_mail(i) for i in range(a.sends)]

    def median(run):
        times = []
        for _ in range(a.repeat):
            smtp.clear()
            times.append(run())
        return statistics.median(times)
    with DelayProxy(smtp.port, rtt / 2000.0) as proxy:
        return {
            "kelpie -s": median(lambda: run_send_kelpie(kelpie, proxy.port, mails)),
            "kelpie -s -P": median(lambda: run_send_kelpie(kelpie, proxy.port, mails, "-P")),
            "smtplib": median(lambda: run_smtplib(proxy.port, mails)),
        }


def show(job, rtt, got, ratios):
    figures = "  ".join("%s %.3f" % (name, seconds) for name, seconds in got.items())
    shown = []
    for top, bottom in ratios:
        if top in got and bottom in got:
            shown.append("%s/%s %.2f" % (top, bottom, got[top] / got[bottom]))
    print("%-4s %3d ms  %s\n              ratios: %s" % (job, rtt, figures, "  ".join(shown)))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.environ.get(
        "KELPIE_BIN", os.path.join(REPO, "build", "release", "bin")))
    ap.add_argument("--mails", type=int, default=100)
    ap.add_argument("--articles", type=int, default=300)
    ap.add_argument("--sends", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--delays", default="0,50", help="round trips in ms")
    a = ap.parse_args()
    kelpie = os.path.join(os.path.abspath(a.bin), "kelpie")
    if not os.access(kelpie, os.X_OK):
        raise SystemExit("no kelpie in %s (use --bin)" % a.bin)
    rtts = [int(x) for x in a.delays.split(",")]
    missing = [p for p in ("mpop", "fetchmail", "suck") if not shutil.which(p)]
    smtp = realservers.Postfix() if realservers.is_root() else realservers.SmtpSink()
    print("through a loopback delay proxy (loopback quick-ACK: %s), median of %d runs, "
          "seconds; SMTP server: %s%s" % (quickack_state(), a.repeat, type(smtp).__name__,
                                          "; not installed: " + " ".join(missing)
                                          if missing else ""))
    with realservers.Dovecot(apop=False) as pop, realservers.Inn(groups=(GROUP,)) as inn, \
            smtp:
        inn.inject([realservers.make_article(GROUP, subject="delay %d" % i,
                                             body=news_bench.body(i, 2000))
                    for i in range(a.articles)])
        for rtt in rtts:
            show("mail", rtt, mail_job(a, kelpie, pop, rtt),
                 [("mpop", "kelpie -P"), ("fetchmail", "kelpie -P"), ("mpop", "kelpie"),
                  ("kelpie", "kelpie -P")])
        for rtt in rtts:
            show("news", rtt, news_job(a, kelpie, inn, rtt),
                 [("suck", "kelpie -t 1"), ("suck", "kelpie -t 1 -P"),
                  ("suck", "kelpie -t 4"), ("kelpie -t 1", "kelpie -t 1 -P")])
        for rtt in rtts:
            show("send", rtt, send_job(a, kelpie, smtp, rtt),
                 [("smtplib", "kelpie -s"), ("smtplib", "kelpie -s -P"),
                  ("kelpie -s", "kelpie -s -P")])


if __name__ == "__main__":
    main()
