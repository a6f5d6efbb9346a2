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
  news  N articles (default 300) of one group from nnrpd: kelpie -t 1 and
        -t 4, each with and without -P, suck, and a plain reader (Python
        sockets) that sends ARTICLE for each article on one connection
        with 16 and with 100 of them in flight, reading the answers in
        order.
  wire  N text articles (default 2000, about 2000 bytes of English text
        each) fetched at no delay with kelpie -t 1 and -t 1 -P (which
        compresses the connection when nnrpd offers COMPRESS DEFLATE), and
        by suck: the bytes the proxy carried each way.
  send  N mails (default 20) to the SMTP server: kelpie -s, kelpie -s -P,
        and a Python smtplib session (one command at a time, one session).
        The server is a private Postfix (it offers PIPELINING) when this
        runs as root, else aiosmtpd (which does not, so -P gains nothing).

    bench/delay_bench.py [--bin DIR] [--mails N] [--articles N] [--sends N]
                         [--wire-articles N] [--repeat R] [--delays MS,MS]

Each figure is the median of R runs (default 3) in seconds, or of fewer
when its runs have taken 5 s (a plain dialogue at 50 ms); the ratios are
printed beside them (peer / kelpie: above 1 means kelpie is faster; plain /
-P: what -P gains; kelpie / reader: below 1 means kelpie is faster). At a
50 ms round trip the goals are judged ("met" or "MISSED"): mail -P no
slower than mpop, news -t 1 -P at least 10x faster than suck and -t 4 -P
within 1.5x of the reader at depth 100, send -P at least 2x faster than
without; and for the wire, -P at most a third of the plain run's bytes to
the client. Every run is bounded by a timeout, and so is the proxy.
The machine's loopback quick-ACK setting is printed with the figures.
"""

import argparse
import os
import shutil
import smtplib
import socket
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
WIRE_GROUP = "kelpie.wire"
GOAL_RTT = 50  # ms: the goals are for an ordinary home line
RUN_LIMIT = 600  # seconds for one run of the plain reader
ENOUGH = 5.0  # seconds: no more repeats of a figure once its runs took this long


def repeated(a, one):
    """The median of up to a.repeat runs of one(); a slow figure (a plain
    dialogue at a long round trip) stops repeating once its runs have taken
    ENOUGH seconds: a round trip dominates it, so one run varies little,
    and the whole bench stays short."""
    times = [one()]
    while len(times) < a.repeat and sum(times) < ENOUGH:
        times.append(one())
    return statistics.median(times)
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
        def median(run):
            return repeated(a, lambda: median_run(pop, messages, 1, run))
        got = {
            "kelpie": median(lambda w: run_kelpie(kelpie, pop, w, [], port=proxy.port)),
            "kelpie -P": median(lambda w: run_kelpie(kelpie, pop, w, ["-P"],
                                                     port=proxy.port)),
        }
        if shutil.which("mpop"):
            got["mpop"] = median(lambda w: run_mpop(through, w))
        if shutil.which("fetchmail"):
            got["fetchmail"] = median(lambda w: run_fetchmail(proxy.port, w))
    return got


def run_news_kelpie(kelpie, port, *options, group=GROUP):
    """One fetch of group from nothing read; returns (seconds, packet bytes)."""
    work = tempfile.mkdtemp(prefix="kd-")
    try:
        with open(os.path.join(work, "newsrc"), "wb") as f:
            f.write(b"%s: 0\r\n" % group.encode())
        wall, _cpu, _rss, code, _threads = news_bench.timed(
            [kelpie, "-m", *options, "nntp://127.0.0.1:%d" % port], work,
            {"HOME": work, "PATH": "/usr/bin:/bin"})
        if code != 0:
            with open(os.path.join(work, "stderr.txt"), "rb") as f:
                raise SystemExit("kelpie failed with %d: %s" % (code, f.read()[-800:]))
        size = news_bench.packet_bytes(work)
        if size == 0:
            raise SystemExit("kelpie fetched nothing")
        return wall, size
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_reader(port, depth, count):
    """A plain reader on one connection: GROUP, then ARTICLE for the
    group's first count articles with up to depth of them in flight, the
    answers read in order (each one whole, nothing stored)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=RUN_LIMIT) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = sock.makefile("rb")
        f.readline()
        sock.sendall(b"GROUP %s\r\n" % GROUP.encode())
        reply = f.readline().split()
        if reply[:1] != [b"211"]:
            raise SystemExit("the reader's GROUP got %r" % reply)
        first = int(reply[2])
        sent = got = 0
        while got < count:
            batch = []
            while sent < count and sent - got < depth:
                batch.append(b"ARTICLE %d\r\n" % (first + sent))
                sent += 1
            if batch:
                sock.sendall(b"".join(batch))
            status = f.readline()
            if not status.startswith(b"220"):
                raise SystemExit("the reader's ARTICLE got %r" % status)
            while True:
                line = f.readline()
                if line in (b".\r\n", b""):
                    break
            got += 1
        sock.sendall(b"QUIT\r\n")
        f.readline()
    return time.monotonic() - started


def news_job(a, kelpie, inn, rtt):
    median = lambda run: repeated(a, run)  # noqa: E731
    kelpie_run = lambda port, *o: run_news_kelpie(kelpie, port, *o)[0]  # noqa: E731
    with DelayProxy(inn.reader_port, rtt / 2000.0) as proxy:
        got = {}
        for options in (("-t", "1", "-P"), ("-t", "4", "-P"), ("-t", "1"), ("-t", "4")):
            got["kelpie " + " ".join(options)] = median(lambda: kelpie_run(proxy.port,
                                                                           *options))
        for depth in (16, 100):
            got["reader %d" % depth] = median(lambda: run_reader(proxy.port, depth,
                                                                 a.articles))
        if shutil.which("suck"):
            news_bench.GROUP = GROUP
            got["suck"] = median(lambda: news_bench.run_suck(proxy.port)[0])
    return got


def text_corpus():
    """Ordinary English text for articles that compress as news does: the
    licence texts of the system, the newest version of each only (two
    versions of one licence side by side would compress better than news
    does), else a generated text."""
    folder = "/usr/share/common-licenses"
    newest = {}
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                newest[name.split("-")[0]] = path
    parts = []
    for path in newest.values():
        with open(path, encoding="latin-1") as f:
            parts.append(f.read())
    if not parts:
        parts = ["Line %d of a plain text article about offline news and mail.\n" % i
                 for i in range(4000)]
    return "".join(parts)


def text_articles(group, count, size=2000):
    """count articles, each the next size characters of the corpus (cut at
    a line end), so that no two in a row hold the same text."""
    corpus = text_corpus()
    arts, at = [], 0
    for i in range(count):
        if at + size > len(corpus):
            at = 0
        end = corpus.find("\n", at + size)
        end = len(corpus) if end < 0 else end + 1
        arts.append(realservers.make_article(group, "text %d" % i, corpus[at:end]))
        at = end
    return arts


def wire_job(a, kelpie, inn):
    """The bytes each way for one fetch of the text group at no delay."""
    got = {}
    runs = [("kelpie -t 1", lambda port: run_news_kelpie(kelpie, port, "-t", "1",
                                                         group=WIRE_GROUP)[1]),
            ("kelpie -t 1 -P", lambda port: run_news_kelpie(kelpie, port, "-t", "1", "-P",
                                                            group=WIRE_GROUP)[1])]
    if shutil.which("suck"):
        runs.append(("suck", lambda port: news_bench.run_suck(port) and None))
    sizes = {}
    for name, run in runs:
        news_bench.GROUP = WIRE_GROUP
        with DelayProxy(inn.reader_port, 0) as proxy:
            sizes[name] = run(proxy.port)
        got[name] = (proxy.to_client, proxy.to_server)
    if sizes["kelpie -t 1"] != sizes["kelpie -t 1 -P"]:
        raise SystemExit("the compressed fetch's packet differs in size from the plain one")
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
        def one():
            smtp.clear()
            return run()
        return repeated(a, one)
    with DelayProxy(smtp.port, rtt / 2000.0) as proxy:
        return {
            "kelpie -s": median(lambda: run_send_kelpie(kelpie, proxy.port, mails)),
            "kelpie -s -P": median(lambda: run_send_kelpie(kelpie, proxy.port, mails, "-P")),
            "smtplib": median(lambda: run_smtplib(proxy.port, mails)),
        }


def show(job, rtt, got, ratios, goals=()):
    """The figures, the ratios, and at a round trip of GOAL_RTT the goals:
    (top, bottom, bound, above): top / bottom at least bound when above,
    else at most bound."""
    figures = "  ".join("%s %.3f" % (name, seconds) for name, seconds in got.items())
    shown = []
    for top, bottom in ratios:
        if top in got and bottom in got:
            shown.append("%s/%s %.2f" % (top, bottom, got[top] / got[bottom]))
    print("%-4s %3d ms  %s\n              ratios: %s" % (job, rtt, figures, "  ".join(shown)))
    if rtt == GOAL_RTT:
        for top, bottom, bound, above in goals:
            if top in got and bottom in got:
                print("              goal: " + verdict("%s/%s" % (top, bottom),
                                                       got[top] / got[bottom], bound, above))
    sys.stdout.flush()


def verdict(name, ratio, bound, above):
    met = ratio >= bound if above else ratio <= bound
    return "%s %.2f %s %.2f: %s" % (name, ratio, ">=" if above else "<=", bound,
                                    "met" if met else "MISSED")


def show_wire(count, got):
    print("wire %d text articles of about 2000 bytes from nnrpd, bytes to the client "
          "(to the server):" % count)
    print("              " + "  ".join("%s %d (%d)" % (name, down, up)
                                       for name, (down, up) in got.items()))
    plain, compressed = got["kelpie -t 1"][0], got["kelpie -t 1 -P"][0]
    print("              goal: " + verdict("kelpie -t 1 -P/kelpie -t 1", compressed / plain,
                                           1 / 3.0, False))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.environ.get(
        "KELPIE_BIN", os.path.join(REPO, "build", "release", "bin")))
    ap.add_argument("--mails", type=int, default=100)
    ap.add_argument("--articles", type=int, default=300)
    ap.add_argument("--sends", type=int, default=20)
    ap.add_argument("--wire-articles", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--delays", default="0,50", help="round trips in ms")
    a = ap.parse_args()
    kelpie = os.path.join(os.path.abspath(a.bin), "kelpie")
    if not os.access(kelpie, os.X_OK):
        raise SystemExit("no kelpie in %s (use --bin)" % a.bin)
    rtts = [int(x) for x in a.delays.split(",")]
    missing = [p for p in ("mpop", "fetchmail", "suck") if not shutil.which(p)]
    smtp = realservers.Postfix() if realservers.is_root() else realservers.SmtpSink()
    print("through a loopback delay proxy (loopback quick-ACK: %s), median of %d runs "
          "(fewer for a slow figure), seconds; SMTP server: %s%s"
          % (quickack_state(), a.repeat, type(smtp).__name__,
             "; not installed: " + " ".join(missing) if missing else ""))
    with realservers.Dovecot(apop=False) as pop, \
            realservers.Inn(groups=(GROUP, WIRE_GROUP)) as inn, smtp:
        inn.inject([realservers.make_article(GROUP, subject="delay %d" % i,
                                             body=news_bench.body(i, 2000))
                    for i in range(a.articles)])
        wire = text_articles(WIRE_GROUP, a.wire_articles)
        for start in range(0, len(wire), 1000):
            inn.inject(wire[start:start + 1000])
        for rtt in rtts:
            show("mail", rtt, mail_job(a, kelpie, pop, rtt),
                 [("mpop", "kelpie -P"), ("fetchmail", "kelpie -P"), ("mpop", "kelpie"),
                  ("kelpie", "kelpie -P")],
                 [("mpop", "kelpie -P", 1.0, True)])
        for rtt in rtts:
            show("news", rtt, news_job(a, kelpie, inn, rtt),
                 [("suck", "kelpie -t 1 -P"), ("suck", "kelpie -t 1"),
                  ("kelpie -t 1", "kelpie -t 1 -P"), ("kelpie -t 4", "kelpie -t 4 -P"),
                  ("kelpie -t 4 -P", "reader 100"), ("kelpie -t 4 -P", "reader 16"),
                  ("kelpie -t 1 -P", "reader 100"), ("suck", "reader 100")],
                 [("suck", "kelpie -t 1 -P", 10.0, True),
                  ("kelpie -t 4 -P", "reader 100", 1.5, False)])
        show_wire(a.wire_articles, wire_job(a, kelpie, inn))
        for rtt in rtts:
            show("send", rtt, send_job(a, kelpie, smtp, rtt),
                 [("smtplib", "kelpie -s"), ("smtplib", "kelpie -s -P"),
                  ("kelpie -s", "kelpie -s -P")],
                 [("kelpie -s", "kelpie -s -P", 2.0, True)])


if __name__ == "__main__":
    main()
