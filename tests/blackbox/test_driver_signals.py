"""Black-box tests of how kelpie ends on a signal: an interrupt or a
termination signal during a run closes the connections, writes the finish
log and delivers the status report (exit code 1); a second interrupt changes
nothing, a second termination signal ends the process at once; the newsrc
is written back only once the packet is flushed to disk.

kelpie is kept busy by a POP3 server that accepts the connection and never
says a word, or by a news server that never answers one article."""

import os
import select
import signal
import threading
import time
import unittest

from kelpietest import crlf, find_nocase, read_areas, read_framed, sandbox, wait_for
from scripted import NntpNewsServer, Pop3Mailbox, ScriptedServer

WAIT = 20.0  # every wait below is bounded by this many seconds
SIGNAL_LINE = "\n*** signal %d received ***\n\n"


def silent(conn):
    """Accepts and never answers; ends when the client closes."""
    conn.readline(timeout=WAIT)


def read_until(running, marker, timeout=WAIT):
    """Reads the program's standard output until `marker` appears or the
    program ends; returns what was read."""
    fd = running.proc.stdout.fileno()
    seen = b""
    deadline = time.monotonic() + timeout
    while marker.encode("latin-1") not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen += chunk
    return seen.decode("latin-1")


def fill_pipe(pid, descriptor):
    """Fills the pipe behind the descriptor of process `pid` (one the test
    reads) until the next write to it blocks."""
    fd = os.open("/proc/%d/fd/%d" % (pid, descriptor), os.O_WRONLY | os.O_NONBLOCK)
    try:
        for size in (65536, 1):  # whole pages first, then the last bytes
            try:
                while True:
                    os.write(fd, b"-" * size)
            except BlockingIOError:
                pass
    finally:
        os.close(fd)  # the reader must still see the end of the output


class SignalTest(unittest.TestCase):
    def start_blocked(self, server, *options):
        sb = sandbox(self)
        running = sb.start("kelpie", *options, "-n",
                           server.url("pop3", "me", "secret"))
        self.addCleanup(lambda: running.poll() is None and running.kill())
        if not server.wait_connections(1, timeout=WAIT):
            result = running.wait(timeout=WAIT)
            self.fail("kelpie never connected\n%s" % result)
        return sb, running

    def report(self, sb):
        path = find_nocase(sb.work, "STSMAIL.MSG")
        self.assertIsNotNone(path, sb.files())
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def check_signal_report(self, sb, sig):
        self.assertEqual(read_areas(sb.work), [("STSMAIL", "Email", "mn")])
        report = self.report(sb)
        self.assertIn(SIGNAL_LINE % sig, report)
        self.assertIn("\nkelpie finished, retcode=1\n", report)
        self.assertEqual(report.count("finished, retcode="), 1, report)
        self.assertNotIn("secret", report)

    def test_interrupt_ends_run_with_status_report(self):
        with ScriptedServer(silent) as server:
            sb, running = self.start_blocked(server)
            running.signal(signal.SIGINT)
            result = running.wait(timeout=WAIT)
        self.assertEqual(result.code, 1, result)
        self.assertIn(SIGNAL_LINE % 2, result.out)
        self.check_signal_report(sb, 2)

    def test_termination_and_hangup_end_run_like_interrupt(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                with ScriptedServer(silent) as server:
                    sb, running = self.start_blocked(server)
                    running.signal(sig)
                    result = running.wait(timeout=WAIT)
                self.assertEqual(result.code, 1, result)
                self.check_signal_report(sb, int(sig))

    def test_second_interrupt_changes_nothing(self):
        with ScriptedServer(silent) as server:
            sb, running = self.start_blocked(server)
            running.signal(signal.SIGINT)
            seen = read_until(running, SIGNAL_LINE % 2)
            self.assertIn(SIGNAL_LINE % 2, seen)
            running.signal(signal.SIGINT)
            result = running.wait(timeout=WAIT)
        self.assertEqual(result.code, 1, result)
        self.assertNotIn("signal", result.out)  # no second signal line
        self.check_signal_report(sb, 2)

    def test_second_termination_signal_ends_at_once(self):
        with ScriptedServer(silent) as server:
            sb, running = self.start_blocked(server)
            # The server may accept the connection before kelpie has said
            # so. Its line must be out before the pipe fills: a console
            # write that blocks on the full pipe holds the library lock,
            # which the handler needs to close the connections. After it
            # kelpie waits for the greeting without a word.
            connected = "kelpie: connected to pop3 server 127.0.0.1\n"
            self.assertIn(connected, read_until(running, connected))
            # A full standard output holds the handler at its first line
            # for as long as the test likes: the second signal comes while
            # the handler runs, however slowly this machine goes.
            fill_pipe(running.pid, 1)
            running.signal(signal.SIGTERM)
            # The handler closes the connections before it writes a word.
            self.assertTrue(server.conn(0).wait_ended(WAIT), "no handler ran")
            self.assertIsNone(running.poll())
            running.signal(signal.SIGTERM)
            # Reading the output frees the handler: had the second signal
            # been held back, the run would now end with its exit code 1.
            result = running.wait(timeout=WAIT)
        self.assertEqual(result.code, -signal.SIGTERM, result)


def news_article(n):
    return ("From: t%d@x.test\nSubject: a %d\nMessage-ID: <a.%d@x.test>\n\nbody %d\n"
            % (n, n, n, n)).encode()


class HeldNews(NntpNewsServer):
    """Greets only once `greet` is set (`connected` says it is waiting),
    then serves, except that it never answers for article `held` (it sets
    `holding` and waits for the client to go)."""

    def __init__(self, groups, held):
        super().__init__(groups)
        self.held = held
        self.connected = threading.Event()
        self.greet = threading.Event()
        self.holding = threading.Event()

    def handler(self, conn):
        self.connected.set()
        if self.greet.wait(WAIT):
            super().handler(conn)

    def _article(self, conn, word, arg, state, arts):
        if arg == str(self.held):
            self.holding.set()
            while conn.readline(timeout=WAIT) is not None:
                pass
            return
        super()._article(conn, word, arg, state, arts)


class NewsrcOnSignalTest(unittest.TestCase):
    """A signal during a news fetch writes the newsrc back only once the
    packet is on disk. A message file of the run that is gone from the disk
    makes every flush fail: the mail run before the news puts the first file
    in the packet, and the test removes it before the first article
    arrives, so that not even the periodic newsrc write can mark one."""

    def test_newsrc_is_written_only_after_the_packet_is_flushed(self):
        arts = [news_article(n) for n in (1, 2, 3)]
        fetched = sum(4 + len(a) for a in arts[:2])  # length fields and bytes
        flush_failed = "kelpie: cannot flush packet to disk: No such file or directory\n"
        for loses_file, newsrc in ((False, "kelpie.a: 1-2\n"), (True, "kelpie.a: 0\n")):
            with self.subTest(loses_file=loses_file):
                sb = sandbox(self)
                sb.write("newsrc", crlf("kelpie.a: 0\n"), home=True)
                news = HeldNews({"kelpie.a": arts}, held=3)
                box = Pop3Mailbox(["Subject: mail\n\nbody\n"])
                with ScriptedServer(box.handler) as pop3, ScriptedServer(news.handler) as nntp:
                    running = sb.start("kelpie", "-t", "1", pop3.url("pop3", "kelpie", "kelpiepw"),
                                       "nntp://127.0.0.1:%d" % nntp.port)
                    self.addCleanup(lambda: running.poll() is None and running.kill())
                    # The mail is in the packet once the news connection opens.
                    if not news.connected.wait(WAIT):
                        self.fail("no news connection\n%s" % running.wait(timeout=WAIT))
                    mail_file = [p for p, name, _ in read_areas(sb.work) if name == "Email"]
                    self.assertEqual(len(mail_file), 1, sb.files())
                    if loses_file:
                        os.unlink(find_nocase(sb.work, mail_file[0] + ".MSG"))
                    news.greet.set()
                    self.assertTrue(news.holding.wait(WAIT), "article 3 never asked for")
                    news_file = lambda: find_nocase(sb.work, "0000002.MSG")
                    self.assertTrue(wait_for(lambda: news_file() is not None and
                                             os.path.getsize(news_file()) == fetched, WAIT),
                                    sb.files())
                    running.signal(signal.SIGTERM)
                    result = running.wait(timeout=WAIT)
                self.assertEqual(result.code, 1, result)
                self.assertIn(SIGNAL_LINE % 15, result.out)
                self.assertEqual(read_framed(news_file()), arts[:2])
                self.assertEqual(sb.read("newsrc", home=True), crlf(newsrc).encode())
                self.assertEqual(flush_failed in result.out, loses_file, result)
                report = find_nocase(sb.work, "STSMAIL.MSG")
                with open(report, "rb") as f:
                    self.assertEqual(flush_failed.encode() in f.read(), loses_file)


if __name__ == "__main__":
    unittest.main()
