#!/usr/bin/python3
"""Reply sending speed: kelpie -s delivers a reply packet to real servers on
127.0.0.1 (started here, stopped at the end), each job beside a reference
run of a peer in the same invocation, with the ratio of the times.

    bench/send_bench.py [--bin DIR] [--mails N] [--mail-size S]
                        [--articles N] [--article-size S] [--repeat R]

DIR is the directory of the built programs (default $KELPIE_BIN, else
build/release/bin). Jobs (each run R times, default 3, alternating with its
reference; the median is shown):
  mail   N mails (default 1000) of about S bytes (3000) in one binary reply
         file to the raw-capture SMTP sink (aiosmtpd); reference: Python's
         smtplib sending the same mails over one session. Target: kelpie's
         time at most 0.8 times smtplib's. kelpie's time is that of the
         whole program (its start, the packet lock, REPLIES and the record
         read, and at the end the record's sync and the removal of what was
         sent: under 10 ms in all); smtplib's starts at its connection,
         inside this script.
  plain  the same dialogue (HELO, then MAIL, RCPT, DATA and the text, each
         waiting for its reply) from a client that does no work of its own:
         each command's bytes made before the clock starts, one send each,
         over a plain socket. Shown beside smtplib, without a target: the
         time the sink and the round trips take whoever the client is, so
         the least any client of one command at a time can reach. Where it
         is above 0.8 times smtplib's (aiosmtpd answers slowly, and both
         Python clients do little), no such client meets the mail target.
  IHAVE  N articles (default 2000) of about S bytes (1500) to innd's feeder
         port (kelpie -S 0); reference: INN's rnews with an rnews batch of
         the same articles (rnews -N -r 127.0.0.1 -P PORT). Target: at most
         the rnews time.
  POST   the same articles to nnrpd's reader port (the default strategy);
         shown beside the rnews figure, without a target (nnrpd does more
         per article than innd).
  record the progress record's part of the mail job: reply_bench (in DIR)
         times the record's work for 1000 mails of 3000 bytes (digest,
         look-up and entry per mail, one sync and the removal at the end),
         beside kelpie's mail time for 1000 mails. Target: at most 0.05
         (the record makes a send run at most 5 % slower).
--articles 0 runs the mail jobs only.
Every article gets a Message-ID of its own in every run, so no server ever
answers "duplicate". Each run's delivery is checked (the sink's message
count, the group's article count). The machine's loopback quick-ACK setting
is printed with the figures.
"""

import argparse
import os
import shutil
import smtplib
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))

import realservers  # noqa: E402
from mail_bench import quickack_state  # noqa: E402

GROUP = "kelpie.test"
SENDER = "user@kelpie.test"
LINE = b"lorem ipsum dolor sit amet kelpie reply packet smtp nntp post ihave\n"


def padded(head, size):
    body = LINE * max(1, (size - len(head)) // len(LINE) + 1)
    return head + (b"\n" + body)[:max(2, size - len(head) - 1)] + b"\n"


def mail(i, size):
    head = (b"From: Kelpie User <%s>\nTo: rcpt%d@example.org\nSubject: bench mail %d\n"
            % (SENDER.encode(), i, i))
    return padded(head, size)


def article(tag, i, size):
    head = (b"Path: kelpie.test!not-for-mail\nFrom: Kelpie User <%s>\nNewsgroups: %s\n"
            b"Subject: bench article %d\nDate: Mon, 21 Dec 2026 23:41:55 GMT\n"
            b"Message-ID: <%s.%d@kelpie.test>\n" % (SENDER.encode(), GROUP.encode(), i,
                                                     tag.encode(), i))
    return padded(head, size)


def frame(messages):
    return b"".join(struct.pack(">I", len(m)) + m for m in messages)


def timed(argv, cwd, env, stdin=None):
    """Runs argv with its output in a file, as a cron job's would be: a pipe
    would add the wake-ups of this script's reader to every log line.

    The wait for the program's end blocks: a wait with a timeout polls in
    sleeps that grow to 50 ms, and would add up to that much to every time
    measured. A timer kills a run that hangs."""
    with tempfile.TemporaryFile() as out:
        started = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin, stdout=out,
                                stderr=subprocess.STDOUT)
        timer = threading.Timer(900, proc.kill)
        timer.start()
        try:
            returncode = proc.wait()
        finally:
            timer.cancel()
        elapsed = time.monotonic() - started
        if returncode != 0:
            out.seek(0)
            raise SystemExit("%s failed (%d):\n%s" % (argv[0], returncode,
                                                     out.read()[-1600:].decode("latin-1")))
    return elapsed


class Bench:
    def __init__(self, kelpie, sink, inn):
        self.kelpie = kelpie
        self.sink = sink
        self.inn = inn
        self.runs = 0

    def kelpie_send(self, replies, files, *args):
        work = tempfile.mkdtemp(prefix="kb-send-")
        try:
            with open(os.path.join(work, "REPLIES"), "w") as f:
                f.write(replies)
            for name, data in files.items():
                with open(os.path.join(work, name), "wb") as f:
                    f.write(data)
            env = {"HOME": work, "PATH": "/usr/bin:/bin", "LC_ALL": "C"}
            elapsed = timed([self.kelpie, "-s", *args], work, env)
            left = [f for f in os.listdir(work) if f not in ("AREAS",)]
            if left:
                raise SystemExit("kelpie left %s" % left)
            return elapsed
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def check_mails(self, count):
        got = len(self.sink.messages())
        self.sink.clear()
        if got != count:
            raise SystemExit("the sink holds %d mails, not %d" % (got, count))

    # ---- mail -----------------------------------------------------------------
    def kelpie_mail(self, mails):
        self.sink.clear()
        t = self.kelpie_send("MAIL\tmail\tb\n", {"MAIL.MSG": frame(mails)},
                             "smtp://127.0.0.1:%d" % self.sink.port)
        self.check_mails(len(mails))
        return t

    def smtplib_mail(self, mails):
        self.sink.clear()
        # smtplib sends bytes as they are: CR LF line ends, as the wire wants.
        wire = [m.replace(b"\n", b"\r\n") for m in mails]
        started = time.monotonic()
        with smtplib.SMTP("127.0.0.1", self.sink.port) as s:
            s.helo()
            for i, m in enumerate(wire):
                s.sendmail(SENDER, ["rcpt%d@example.org" % i], m)
        elapsed = time.monotonic() - started
        self.check_mails(len(mails))
        return elapsed

    def plain_mail(self, mails):
        """The dialogue of smtplib_mail without a client's work: every byte
        made in advance, one send per command, then its reply read."""
        self.sink.clear()
        sessions = []
        for i, m in enumerate(mails):
            text = m.replace(b"\n", b"\r\n").replace(b"\r\n.", b"\r\n..")
            if text.startswith(b"."):
                text = b"." + text
            sessions.append([b"MAIL FROM:<%s>\r\n" % SENDER.encode(),
                             b"RCPT TO:<rcpt%d@example.org>\r\n" % i, b"DATA\r\n",
                             text + b".\r\n"])
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.sink.port)) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            replies = sock.makefile("rb")

            def reply():
                while True:
                    line = replies.readline()
                    if not line:
                        raise SystemExit("the sink closed the connection")
                    if line[3:4] != b"-":
                        return line

            reply()
            for command in [b"HELO localhost\r\n"] + [c for cs in sessions for c in cs]:
                sock.sendall(command)
                reply()
            sock.sendall(b"QUIT\r\n")
            reply()
        elapsed = time.monotonic() - started
        self.check_mails(len(mails))
        return elapsed

    # ---- news -----------------------------------------------------------------
    def articles(self, count, size):
        self.runs += 1
        tag = "b%d.%d.%d" % (os.getpid(), int(time.time()), self.runs)
        return [article(tag, i, size) for i in range(count)]

    def group_count(self):
        info = self.inn.group_info(GROUP)
        return info[0] if info else 0

    def checked(self, count, job):
        before = self.group_count()
        elapsed = job()
        after = self.group_count()
        if after - before != count:
            raise SystemExit("the group gained %d articles, not %d" % (after - before, count))
        return elapsed

    def kelpie_news(self, arts, port, *options):
        return self.checked(len(arts), lambda: self.kelpie_send(
            "NEWS\tnews\tB\n", {"NEWS.MSG": frame(arts)}, *options,
            "nntp://127.0.0.1:%d" % port))

    def rnews(self, arts):
        batch = b"".join(b"#! rnews %d\n" % len(a) + a for a in arts)
        work = tempfile.mkdtemp(prefix="kb-rnews-")
        try:
            path = os.path.join(work, "batch")
            with open(path, "wb") as f:
                f.write(batch)
            env = {"INNCONF": self.inn.innconf, "PATH": "/usr/bin:/bin", "HOME": work}
            with open(path, "rb") as f:
                return self.checked(len(arts), lambda: timed(
                    ["/usr/lib/news/bin/rnews", "-N", "-r", "127.0.0.1", "-P",
                     str(self.inn.peer_port)], work, env, stdin=f))
        finally:
            shutil.rmtree(work, ignore_errors=True)


def record_seconds(bindir):
    """The record's time for 1000 mails of 3000 bytes, from reply_bench."""
    import json
    out = subprocess.run([os.path.join(bindir, "reply_bench"), "--benchmark_format=json",
                          "--benchmark_filter=BM_SentRecordOneFile/1000/3000$"],
                         capture_output=True, check=True, timeout=300).stdout
    runs = json.loads(out)["benchmarks"]
    assert runs[0]["time_unit"] == "ms"
    return runs[0]["real_time"] / 1000.0


def medians(repeat, *jobs):
    """The median time of each job, the jobs run in turn repeat times."""
    times = [[] for _ in jobs]
    for _ in range(repeat):
        for job, kept in zip(jobs, times):
            kept.append(job())
    return [statistics.median(kept) for kept in times]


def median_pair(repeat, ours, theirs):
    return medians(repeat, ours, theirs)


def row(job, count, ours, peer, theirs, target):
    ratio = ours / theirs
    verdict = "" if target is None else ("%s <= %.2f" % ("met:" if ratio <= target else
                                                         "MISSED:", target))
    print("%-6s %6d %9.3f %9.0f   %-22s %9.3f %9.0f %7.2f  %s"
          % (job, count, ours, count / ours, peer, theirs, count / theirs, ratio, verdict))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.environ.get(
        "KELPIE_BIN", os.path.join(REPO, "build", "release", "bin")))
    ap.add_argument("--mails", type=int, default=1000)
    ap.add_argument("--mail-size", type=int, default=3000)
    ap.add_argument("--articles", type=int, default=2000)
    ap.add_argument("--article-size", type=int, default=1500)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    kelpie = os.path.join(os.path.abspath(a.bin), "kelpie")
    if not os.access(kelpie, os.X_OK):
        raise SystemExit("no kelpie in %s (use --bin)" % a.bin)
    print("reply sending to real servers on 127.0.0.1 (loopback quick-ACK: %s), "
          "median of %d runs; ratio = job time / reference time" % (quickack_state(),
                                                                       a.repeat))
    print("%-6s %6s %9s %9s   %-22s %9s %9s %7s" % ("job", "N", "time s", "msgs/s",
                                                   "reference", "ref s", "msgs/s", "ratio"))
    with realservers.SmtpSink() as sink, realservers.Inn() as inn:
        sink.start()
        inn.start()
        b = Bench(kelpie, sink, inn)
        if a.mails > 0:
            mails = [mail(i, a.mail_size) for i in range(a.mails)]
            ours, theirs, plain = medians(a.repeat, lambda: b.kelpie_mail(mails),
                                          lambda: b.smtplib_mail(mails),
                                          lambda: b.plain_mail(mails))
            row("mail", a.mails, ours, "smtplib, one session", theirs, 0.8)
            row("plain", a.mails, plain, "smtplib, one session", theirs, None)
            row("record", 1000, record_seconds(os.path.abspath(a.bin)),
                "kelpie mail (above)", ours * 1000 / a.mails, 0.05)

        n, size = a.articles, a.article_size
        if n == 0:
            return
        ihave, rnews = median_pair(
            a.repeat, lambda: b.kelpie_news(b.articles(n, size), inn.peer_port, "-S", "0"),
            lambda: b.rnews(b.articles(n, size)))
        row("IHAVE", n, ihave, "rnews batch (IHAVE)", rnews, 1.0)
        post = statistics.median(b.kelpie_news(b.articles(n, size), inn.reader_port)
                                 for _ in range(a.repeat))
        row("POST", n, post, "rnews batch (IHAVE)", rnews, None)


if __name__ == "__main__":
    main()
