"""kelpie -s against SMTP and NNTP servers that fail at every step of the
dialogue, and killed at random moments: every reply goes out, none twice
(only a message whose final answer may not have reached kelpie may go
again), and after every run that ended by itself REPLIES lists exactly the
files that still hold something to send."""

import os
import random
import signal
import threading
import time
import unittest

from kelpietest import frame, sandbox
from scripted import ScriptedServer


def mail(tag):
    return (b"From: user@kelpie.test\nTo: %s@example.org\nSubject: %s\n\nbody of %s\n"
            % (tag.encode(), tag.encode(), tag.encode()))


def article(tag):
    return (b"From: user@kelpie.test\nNewsgroups: alt.test\nSubject: %s\n"
            b"Message-ID: <%s@kelpie.test>\n\nbody of %s\n" % ((tag.encode(),) * 3))


def batch(messages, word=b"rnews"):
    return b"".join(b"#! %s %d\n" % (word, len(m)) + m for m in messages)


# The packet: file name, REPLIES line, its messages' tags, and how the file
# is built from the messages.
PACKET = [
    ("MAIL.MSG", "MAIL\tmail\tb", ["m%d" % i for i in range(1, 7)], mail,
     frame),
    ("BATCH.MSG", "BATCH\tmail\tu", ["u%d" % i for i in range(1, 4)], mail,
     lambda ms: batch(ms, b"rmail")),
    ("NEWS.MSG", "NEWS\tnews\tu", ["n%d" % i for i in range(1, 5)], article,
     batch),
    ("BNEWS.MSG", "BNEWS\tnews\tB", ["b%d" % i for i in range(1, 4)], article,
     frame),
]


def subject(data):
    for line in data.split(b"\r\n"):
        if line.startswith(b"Subject: "):
            return line[9:].decode()
    return None


class Ledger:
    """Every message the servers took, over all runs of one case. A delivery
    is confirmed once kelpie sent anything more on that connection after the
    final answer: only then can kelpie have read it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.deliveries = {}  # tag -> [confirmed, ...]

    def deliver(self, tag):
        with self.lock:
            entries = self.deliveries.setdefault(tag, [])
            entries.append(False)
            return (tag, len(entries) - 1)

    def confirm(self, ref):
        if ref is not None:
            with self.lock:
                self.deliveries[ref[0]][ref[1]] = True

    def is_delivered(self, tag, confirmed):
        with self.lock:
            got = self.deliveries.get(tag, [])
            return any(got) if confirmed else bool(got)


class Faults:
    """What goes wrong in one run: `fault` = (step, nth, answer), the nth
    occurrence (from 1, over all connections) of step answered by answer
    ("drop" closes the connection instead); `kill_at` = (n, after, pause):
    kelpie gets SIGKILL when the servers have read their nth line, before
    answering it or pause seconds after."""

    def __init__(self, fault=None, kill_at=None):
        self.fault = fault
        self.kill_at = kill_at
        self.counts = {}
        self.lines = 0
        self.lock = threading.Lock()
        self.pid = None
        self.pid_known = threading.Event()
        self.was_hit = False

    def hit(self, step):
        """The answer planned for this occurrence of step, or None."""
        with self.lock:
            self.counts[step] = self.counts.get(step, 0) + 1
            if self.fault and self.fault[0] == step and self.fault[1] == self.counts[step]:
                self.was_hit = True
                return self.fault[2]
        return None

    def line_read(self):
        with self.lock:
            self.lines += 1
            n = self.lines
        if self.kill_at and self.kill_at[0] == n and not self.kill_at[1]:
            self.kill()
        return n

    def answered(self, n):
        if self.kill_at and self.kill_at[0] == n and self.kill_at[1]:
            time.sleep(self.kill_at[2])  # a moment while kelpie reads it
            self.kill()

    def kill(self):
        if self.pid_known.wait(10):
            os.kill(self.pid, signal.SIGKILL)


class FaultServers:
    """An SMTP gateway and a news server (POST and IHAVE) that take every
    message into the ledger unless the run's faults say otherwise."""

    def __init__(self, ledger, faults):
        self.ledger = ledger
        self.faults = faults

    def _answer(self, conn, step, normal, n=None):
        planned = self.faults.hit(conn.proto + step)
        if planned == "drop":
            conn.drop()
        conn.send(planned or normal)
        if n is not None:
            self.faults.answered(n)
        return planned is None

    def _read(self, conn, pending):
        line = conn.readline()
        if line is not None:
            self.ledger.confirm(pending[0])
            pending[0] = None
        return line, (self.faults.line_read() if line is not None else None)

    def smtp(self, conn):
        conn.proto = "S:"
        pending = [None]
        if not self._answer(conn, "CONNECT", "220 fault.test ESMTP"):
            return
        rcpts = []
        while True:
            line, n = self._read(conn, pending)
            if line is None:
                return
            word = line.split(" ", 1)[0].upper()
            if word == "HELO":
                self._answer(conn, "HELO", "250 fault.test", n)
            elif word == "EHLO":
                self._answer(conn, "EHLO", "250-fault.test\r\n250 AUTH PLAIN", n)
            elif word == "AUTH":
                self._answer(conn, "AUTH", "235 2.7.0 Authentication successful", n)
            elif word == "MAIL":
                rcpts = []
                self._answer(conn, "MAIL", "250 2.1.0 Ok", n)
            elif word == "RCPT":
                if self._answer(conn, "RCPT", "250 2.1.5 Ok", n):
                    rcpts.append(line)
            elif word == "DATA" and not rcpts:
                conn.send("554 5.5.1 Error: no valid recipients")
                self.faults.answered(n)
            elif word == "DATA":
                if not self._answer(conn, "DATA", "354 End data with <CR><LF>.<CR><LF>", n):
                    continue
                self._take(conn, pending, "TEXT", "250 2.0.0 Ok: queued")
                rcpts = []
            elif word == "RSET":
                rcpts = []
                conn.send("250 2.0.0 Ok")
                self.faults.answered(n)
            elif word == "QUIT":
                self._answer(conn, "QUIT", "221 2.0.0 Bye", n)
                return
            else:
                conn.send("502 5.5.2 Error: command not recognized")

    def _take(self, conn, pending, step, accepted):
        """Reads a message text up to "." and answers it (fault steps TEXT:
        drop inside the text, END: the answer after the ".")."""
        if self.faults.hit(conn.proto + step) == "drop":
            conn.readline()
            conn.drop()
        data = conn.read_dot_block(as_bytes=True)
        if data is None:
            return
        n = self.faults.line_read()
        planned = self.faults.hit(conn.proto + "END")
        if planned == "drop":
            self.ledger.deliver(subject(data))  # taken, but kelpie cannot know
            conn.drop()
        if planned is None:
            pending[0] = self.ledger.deliver(subject(data))
        conn.send(planned or accepted)
        self.faults.answered(n)

    def nntp(self, conn):
        conn.proto = "N:"
        pending = [None]
        if not self._answer(conn, "CONNECT", "200 fault.test ready (posting ok)"):
            return
        while True:
            line, n = self._read(conn, pending)
            if line is None:
                return
            word = line.split(" ", 1)[0].upper()
            if word == "POST":
                if self._answer(conn, "POST", "340 send article", n):
                    self._take(conn, pending, "TEXT", "240 article posted")
            elif word == "IHAVE":
                if self._answer(conn, "IHAVE", "335 send it", n):
                    self._take(conn, pending, "TEXT", "235 article transferred")
            elif word == "QUIT":
                self._answer(conn, "QUIT", "205 bye", n)
                return
            else:
                conn.send("500 what?")


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)
        self.ledger = Ledger()
        self.sb.write("REPLIES", "".join(line + "\r\n" for _, line, _, _, _ in PACKET))
        for name, _, tags, make, build in PACKET:
            self.sb.write(name, build([make(t) for t in tags]))

    # With a user, kelpie says EHLO and logs in (AUTH) instead of HELO.
    user = None

    def run_kelpie(self, faults, *args):
        servers = FaultServers(self.ledger, faults)
        login = "" if self.user is None else "%s:pw@" % self.user
        with ScriptedServer(servers.smtp, strict=False) as smtp, \
                ScriptedServer(servers.nntp, strict=False) as nntp:
            run = self.sb.start("kelpie", "-s", *args,
                                "smtp://%s127.0.0.1:%d" % (login, smtp.port),
                                "nntp://127.0.0.1:%d" % nntp.port)
            faults.pid = run.pid
            faults.pid_known.set()
            r = run.wait(timeout=120)
        self.check_replies_parse()
        return r

    def check_replies_parse(self):
        if not self.sb.exists("REPLIES"):
            return
        for line in self.sb.read("REPLIES").decode("latin-1").split("\n"):
            line = line.rstrip("\r")
            self.assertTrue(line == "" or len(line.split()) >= 3, repr(line))

    def left_to_send(self, confirmed):
        """The REPLIES lines of the files holding a message that was not
        delivered (confirmed: not delivered with its answer seen)."""
        return {line for name, line, tags, _, _ in PACKET
                if not all(self.ledger.is_delivered(t, confirmed) for t in tags)}

    def check_replies_exact(self):
        """REPLIES lists exactly the files that still hold an unsent message
        (where kelpie cannot know whether a message went, either way), and
        only those files are left."""
        listed = set()
        if self.sb.exists("REPLIES"):
            listed = {ln.rstrip("\r") for ln in
                      self.sb.read("REPLIES").decode("latin-1").split("\n") if ln}
        self.assertLessEqual(self.left_to_send(False), listed)
        self.assertLessEqual(listed, self.left_to_send(True))
        for name, line, _, _, _ in PACKET:
            self.assertEqual(self.sb.exists(name), line in listed, name)

    def rerun_until_sent(self, *args):
        for _ in range(3):
            r = self.run_kelpie(Faults(), *args)
            self.check_replies_exact()
            if r.code == 0:
                break
        self.assertEqual(r.code, 0, r)
        self.assertEqual([f for f in self.sb.files() if f not in ("AREAS", "STSMAIL.MSG")], [])

    def duplicates(self):
        """(lost, twice, in flight): tags never delivered, tags delivered
        again after a delivery whose answer kelpie read, and tags delivered
        again only after deliveries whose answer may not have reached it."""
        lost, twice, in_flight = [], [], []
        for _, _, tags, _, _ in PACKET:
            for t in tags:
                got = self.ledger.deliveries.get(t, [])
                if not got:
                    lost.append(t)
                elif any(got[:-1]):
                    twice.append(t)
                elif len(got) > 1:
                    in_flight.append(t)
        return lost, twice, in_flight

    def undelivered(self, kind):
        return [t for _, line, tags, _, _ in PACKET if kind in line for t in tags
                if not self.ledger.is_delivered(t, False)]


SMTP_FAULTS = [
    ("CONNECT", 1, "drop"), ("CONNECT", 1, "554 5.7.1 go away"),
    ("HELO", 1, "drop"), ("HELO", 1, "501 5.5.2 bad hostname"),
    ("MAIL", 3, "drop"), ("MAIL", 3, "550 5.7.1 sender refused"),
    ("RCPT", 3, "drop"), ("RCPT", 3, "550 5.1.1 no such user"),
    ("DATA", 3, "drop"), ("DATA", 3, "554 5.5.1 no thanks"),
    ("TEXT", 3, "drop"),
    ("END", 3, "drop"), ("END", 3, "554 5.7.1 message refused"),
    ("QUIT", 1, "drop"),
]
# The same gateway with a login: EHLO and AUTH instead of HELO.
LOGIN_FAULTS = [
    ("EHLO", 1, "drop"), ("EHLO", 1, "554 5.7.1 go away"),
    ("AUTH", 1, "drop"), ("AUTH", 1, "535 5.7.8 authentication failed"),
    ("RCPT", 3, "550 5.1.1 no such user"), ("END", 3, "drop"),
]
POST_FAULTS = [
    ("CONNECT", 1, "drop"), ("CONNECT", 1, "502 no posting"),
    ("POST", 3, "drop"), ("POST", 3, "440 posting not allowed"),
    ("TEXT", 3, "drop"),
    ("END", 3, "drop"), ("END", 3, "441 posting failed"),
    ("QUIT", 1, "drop"),
]
IHAVE_FAULTS = [
    ("IHAVE", 3, "drop"), ("IHAVE", 3, "436 try again later"),
    ("TEXT", 3, "drop"),
    ("END", 3, "drop"), ("END", 3, "437 article rejected"),
]


class EveryStepFails(FaultTest):
    def one_case(self, proto, fault, *args):
        step, nth, answer = fault
        faults = Faults(fault=(proto + step, nth, answer))
        r = self.run_kelpie(faults, *args)
        self.assertTrue(faults.was_hit, r)
        self.check_replies_exact()
        if proto == "S:" and step in ("MAIL", "RCPT", "DATA", "TEXT", "END"):
            # A refused or dropped mail holds back no other mail.
            self.assertEqual(len(self.undelivered("mail")), 0 if answer == "drop"
                             and step == "END" else 1, r)
        if proto == "N:" and step == "END" and answer != "drop":
            # A refused article neither (the server is still in order).
            self.assertEqual(len(self.undelivered("news")), 1, r)
        self.rerun_until_sent(*args)
        lost, twice, in_flight = self.duplicates()
        self.assertEqual(lost, [])
        self.assertEqual(twice, [])
        if step == "END" and answer == "drop":
            self.assertEqual(len(in_flight), 1)
        else:
            self.assertEqual(in_flight, [])

    def test_smtp(self):
        for fault in SMTP_FAULTS:
            with self.subTest(fault=fault):
                self.setUp()
                self.one_case("S:", fault)

    def test_smtp_with_login(self):
        self.user = "kelpie"
        for fault in LOGIN_FAULTS:
            with self.subTest(fault=fault):
                self.setUp()
                self.one_case("S:", fault)

    def test_news(self):
        for strategy, faults in (("1", POST_FAULTS), ("0", IHAVE_FAULTS)):
            for fault in faults:
                with self.subTest(strategy=strategy, fault=fault):
                    self.setUp()
                    self.one_case("N:", fault, "-S", strategy)


class KilledAtRandom(FaultTest):
    RUNS = 40

    def test_sigkill_then_clean_rerun(self):
        rng = random.Random(2027)
        in_flight_total = 0
        for run in range(self.RUNS):
            with self.subTest(run=run):
                self.setUp()
                # A whole run reads about 50 lines; some kills come after
                # the last one, when the run ends by itself.
                kill_at = (rng.randint(1, 60), rng.random() < 0.5, rng.random() * 0.002)
                r = self.run_kelpie(Faults(kill_at=kill_at))
                if r.code != -signal.SIGKILL:
                    self.check_replies_exact()
                self.rerun_until_sent()
                lost, twice, in_flight = self.duplicates()
                self.assertEqual(lost, [], kill_at)
                self.assertEqual(twice, [], kill_at)
                self.assertLessEqual(len(in_flight), 1, kill_at)
                in_flight_total += len(in_flight)
        print("\nkilled %d times: 0 lost, 0 twice, %d sent again after an "
              "answer in flight" % (self.RUNS, in_flight_total))


if __name__ == "__main__":
    unittest.main()
