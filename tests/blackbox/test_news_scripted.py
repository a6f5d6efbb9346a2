"""Black-box tests of kelpie's news reception against a scripted NNTP server
on 127.0.0.1: the packet byte for byte, the newsrc, the lines sent, standard
output and the exit code, for a normal fetch, a second run, a size-limited
run, a run ended by SIGINT, SIGTERM or SIGHUP in the middle of a transfer, a
refused first connection, and the other news operations (-a, -c, -u, -Q)."""

import os
import re
import shutil
import signal
import threading
import time
import unittest

from kelpietest import (can_mount_tmpfs, crlf, find_nocase, parse_newsrc, program, read_areas,
                        read_framed, sandbox, unused_port)
from scripted import NntpNewsServer, ScriptedServer

WAIT = 30.0


def article(group, n, extra=""):
    return ("From: t%d@x.test\nSubject: %s %d\nMessage-ID: <%s.%d@x.test>\n%s\n"
            ".a line with a dot\nbody %d\n" % (n, group, n, group, n, extra, n)).encode()


def ranges(numbers):
    """The newsrc form of a set of numbers: "1-3,5"."""
    out, run = [], None
    for n in sorted(numbers):
        if run and n == run[1] + 1:
            run[1] = n
        else:
            run = [n, n]
            out.append(run)
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in out) or "0"


def newsrc_marks(sb):
    """{group: set of read numbers} of the newsrc file."""
    return parse_newsrc(sb.read("newsrc", home=True).decode("latin-1"))


def packet_articles(sb, directory=None):
    """{area: [message bytes]} of the packet's "Bn" areas (in sb.work, or in
    directory). Raises AssertionError on a broken frame."""
    directory = directory or sb.work
    out = {}
    for prefix, name, enc in read_areas(directory):
        if enc == "Bn":
            out.setdefault(name, []).extend(read_framed(find_nocase(directory, prefix + ".MSG")))
    return out


def number_of(art):
    return int(re.search(rb"Message-ID: <[^.]+(?:\.[^.]+)*\.(\d+)@", art).group(1))


class StallingNews(NntpNewsServer):
    """Serves articles, but sends only the first half of the article numbers
    in `stall` and then waits (never completes them) until released."""

    def __init__(self, groups, stall=()):
        super().__init__(groups)
        self.stall = set(stall)
        self.stalled = threading.Event()
        self.release = threading.Event()

    def _article(self, conn, word, arg, state, arts):
        if arg.isdigit() and int(arg) in self.stall and word in ("ARTICLE", "BODY"):
            data = arts[int(arg) - 1]
            conn.send("220 %s <x> article" % arg)
            conn.send_raw(data[:len(data) // 2].replace(b"\n", b"\r\n"))
            self.stalled.set()
            self.release.wait(WAIT)
            return
        super()._article(conn, word, arg, state, arts)


class FetchTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)

    def kelpie(self, port, *options, timeout=WAIT):
        return self.sb.run("kelpie", "-m", *options, "nntp://127.0.0.1:%d" % port,
                           timeout=timeout)

    def test_fetches_unread_articles_and_second_run_fetches_nothing(self):
        groups = {"kelpie.a": [article("kelpie.a", n) for n in range(1, 41)],
                  "kelpie.b": [article("kelpie.b", n) for n in range(1, 21)],
                  "kelpie.off": [article("kelpie.off", 1)]}
        groups["kelpie.b"][6] = None  # expired
        self.sb.write("newsrc", crlf("kelpie.a: 1-10,15\nkelpie.b: 1-2\nkelpie.off! 0\n"),
                      home=True)
        news = NntpNewsServer(groups)
        for options in (["-t", "1", "-S", "0"], ["-t", "4"], ["-t", "20", "-S", "2"]):
            with self.subTest(options=options):
                self.sb.write("newsrc", crlf("kelpie.a: 1-10,15\nkelpie.b: 1-2\n"
                                             "kelpie.off! 0\n"), home=True)
                for name in os.listdir(self.sb.work):
                    os.unlink(os.path.join(self.sb.work, name))
                with ScriptedServer(news.handler) as server:
                    r = self.kelpie(server.port, *options)
                self.assertEqual(r.code, 0, r)
                got = packet_articles(self.sb)
                want_a = [groups["kelpie.a"][n - 1] for n in range(11, 41) if n != 15]
                want_b = [groups["kelpie.b"][n - 1] for n in range(3, 21) if n != 7]
                self.assertEqual(sorted(got["kelpie.a"]), sorted(want_a))
                self.assertEqual(sorted(got["kelpie.b"]), sorted(want_b))
                self.assertNotIn("kelpie.off", got)
                self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                                 crlf("kelpie.a: 1-40\nkelpie.b: 1-20\nkelpie.off! 0\n"))
                self.assertEqual(self.sb.read("newsrc.old", home=True).decode("latin-1"),
                                 crlf("kelpie.a: 1-10,15\nkelpie.b: 1-2\nkelpie.off! 0\n"))
                self.assertIn("kelpie: connected to news server 127.0.0.1 (getNews)\n", r.out)
                self.assertIn("kelpie:   30 unread articles in kelpie.a\n", r.out)
                self.assertIn("kelpie: 46 articles read\n", r.out)
                self.assertEqual(r.err, "")
                self.assertFalse(any("kelpie.off" in line for line in server.all_lines()))
                with ScriptedServer(news.handler) as server:
                    again = self.kelpie(server.port, *options)
                self.assertEqual(again.code, 0, again)
                self.assertFalse([l for l in server.all_lines() if l.startswith("ARTICLE")])
                self.assertIn("kelpie: 0 articles read\n", again.out)

    def test_size_limit_stops_and_newsrc_marks_what_arrived(self):
        body = "x" * 2000 + "\n"
        arts = [article("kelpie.a", n, "") + body.encode() for n in range(1, 101)]
        self.sb.write("newsrc", crlf("kelpie.a: 0\n"), home=True)
        self.sb.write("commands", crlf("sendme kelpie.a 1-100\n"))
        with ScriptedServer(NntpNewsServer({"kelpie.a": arts}).handler) as server:
            r = self.kelpie(server.port, "-k", "20", "-t", "2")
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: ok, we've read enough...\n", r.out)
        got = packet_articles(self.sb)["kelpie.a"]
        self.assertLess(len(got), 50)
        marked = newsrc_marks(self.sb)["kelpie.a"]
        self.assertEqual(marked, {number_of(a) for a in got})
        self.assertEqual(got, [arts[number_of(a) - 1] for a in got])
        self.assertTrue(self.sb.exists("commands"))  # stopped by the limit: kept

    def test_signal_mid_transfer_leaves_newsrc_matching_the_packet(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                self.sb = sandbox(self)
                arts = [article("kelpie.a", n) for n in range(1, 61)]
                self.sb.write("newsrc", crlf("kelpie.a: 1-5\n"), home=True)
                news = StallingNews({"kelpie.a": arts}, stall={30, 31, 32, 33})
                with ScriptedServer(news.handler) as server:
                    running = self.sb.start("kelpie", "-m", "-t", "4",
                                            "nntp://127.0.0.1:%d" % server.port)
                    self.addCleanup(lambda: running.poll() is None and running.kill())
                    self.assertTrue(news.stalled.wait(WAIT))
                    time.sleep(0.3)  # the other workers go on meanwhile
                    running.signal(sig)
                    r = running.wait(timeout=WAIT)
                    news.release.set()
                self.assertEqual(r.code, 1, r)
                self.assertIn("*** signal %d received ***" % sig, r.out)
                got = packet_articles(self.sb).get("kelpie.a", [])
                numbers = {number_of(a) for a in got}
                self.assertEqual(len(numbers), len(got))
                self.assertEqual(got, [arts[n - 1] for n in map(number_of, got)])
                self.assertFalse(numbers & {30, 31, 32, 33})
                self.assertTrue(numbers)
                marked = newsrc_marks(self.sb)["kelpie.a"]
                self.assertEqual(marked, numbers | set(range(1, 6)))

    def test_dropped_connection_and_fatal_answer_leave_article_unread(self):
        arts = [article("kelpie.a", n) for n in range(1, 11)]
        news = NntpNewsServer({"kelpie.a": arts})
        dropped = []

        def handler(conn):
            original = news._article

            def art(conn_, word, arg, state, arts_):
                if arg == "4" and not dropped:
                    dropped.append(1)
                    conn_.send("220 4 <x> article")
                    conn_.send_raw(b"Subject: half\r\n")
                    conn_.drop()
                if arg == "6":
                    conn_.send("503 program fault")
                    return
                original(conn_, word, arg, state, arts_)
            news_conn = NntpNewsServer({"kelpie.a": arts})
            news_conn._article = art
            news_conn.handler(conn)

        self.sb.write("newsrc", crlf("kelpie.a: 0\n"), home=True)
        with ScriptedServer(handler) as server:
            r = self.kelpie(server.port, "-t", "3")
        self.assertEqual(r.code, 1, r)  # two articles left unfetched
        self.assertIn("kelpie: kelpie.a: HEAD/ARTICLE aborted\n", r.out)
        self.assertIn("kelpie: kelpie.a: ARTICLE 6:  fatal (503 program fault)\n", r.out)
        got = packet_articles(self.sb)["kelpie.a"]
        numbers = {number_of(a) for a in got}
        self.assertFalse(numbers & {4, 6})
        self.assertEqual(newsrc_marks(self.sb)["kelpie.a"], numbers)
        with ScriptedServer(news.handler) as server:
            r = self.kelpie(server.port, "-t", "3")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(newsrc_marks(self.sb)["kelpie.a"], set(range(1, 11)))
        self.assertEqual(sorted(packet_articles(self.sb)["kelpie.a"]), sorted(arts))

    def test_garbage_group_numbers_and_unknown_group(self):
        def handler(conn):
            conn.send("200 ready")
            while True:
                line = conn.readline()
                if line is None or line == "QUIT":
                    return
                if line.startswith("GROUP kelpie.bad"):
                    conn.send("211 lots of articles")
                elif line.startswith("GROUP"):
                    conn.send("411 No such group")
                else:
                    conn.send("500 What?")
        self.sb.write("newsrc", crlf("kelpie.bad: 0\nkelpie.none: 1-3\n"), home=True)
        with ScriptedServer(handler) as server:
            r = self.kelpie(server.port, "-t", "2")
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie:    0 unread articles in kelpie.bad\n", r.out)
        self.assertIn("cannot select kelpie.none:\n\tGROUP kelpie.none:  411 No such group\n"
                      "\tunsubscribe group manually\n", r.out)
        self.assertTrue(find_nocase(self.sb.work, "STSMAIL.MSG"))  # reported


@unittest.skipUnless(can_mount_tmpfs(), "needs root and mount namespaces for a small tmpfs")
class PacketFileErrorTest(unittest.TestCase):
    """kelpie fetches news with four workers into a packet directory on a
    small tmpfs, in a private mount namespace; the packet is copied out
    before the namespace ends. The newsrc lives in the home directory, off
    the tmpfs."""

    NEWSRC = crlf("kelpie.a: 0\nkelpie.b: 0\n")

    def setUp(self):
        self.sb = sandbox(self)
        self.sb.write("newsrc", self.NEWSRC, home=True)
        self.groups = {g: [article(g, n, "X-Fill: %s\n" % ("f" * 1500)) for n in range(1, 151)]
                       for g in ("kelpie.a", "kelpie.b")}

    def fetch_on_tmpfs(self, mount_options, *options):
        disk = os.path.join(self.sb.path, "disk")
        saved = os.path.join(self.sb.path, "saved")
        os.mkdir(disk)
        os.mkdir(saved)
        script = ('mount -t tmpfs -o %s tmpfs "$1" || exit 99; cd "$1"; '
                  'k=$2 url=$3 out=$4; shift 4; '
                  '"$k" -m -t 4 "$@" "$url"; code=$?; cp -a . "$out"; exit $code'
                  % mount_options)
        with ScriptedServer(NntpNewsServer(self.groups).handler) as server:
            r = self.sb.run(shutil.which("unshare"), "-m", "sh", "-c", script, "sh", disk,
                            program("kelpie"), "nntp://127.0.0.1:%d" % server.port, saved,
                            *options)
        self.assertNotEqual(r.code, 99, r)
        return r, saved

    def assert_whole_copies(self, got):
        for group, arts in got.items():
            self.assertEqual(arts, [self.groups[group][number_of(a) - 1] for a in arts])

    def test_message_file_that_cannot_be_created_ends_the_run_with_the_old_newsrc(self):
        # Inodes for the directory, AREAS, STSMAIL.MSG and kelpie.a's file:
        # the file of kelpie.b cannot be created, on a worker thread, while
        # the other workers are still fetching.
        r, saved = self.fetch_on_tmpfs("size=4m,nr_inodes=4")
        self.assertEqual(r.code, 1, r)
        self.assertRegex(r.err, r"\A\d{7}\.MSG: No space left on device\n\Z")
        self.assertIn("kelpie:  150 unread articles in kelpie.b\n", r.out)
        got = packet_articles(self.sb, saved)  # every frame whole
        self.assertEqual(list(got), ["kelpie.a"])
        self.assertTrue(got["kelpie.a"])
        self.assert_whole_copies(got)
        # The process ended before the newsrc was written: the old one
        # stands, and the next run fetches everything again.
        self.assertEqual(self.sb.read("newsrc", home=True), self.NEWSRC.encode())
        self.assertFalse(self.sb.exists("newsrc.old", home=True))

    def test_full_disk_cuts_each_article_that_did_not_fit_and_leaves_it_unread(self):
        r, saved = self.fetch_on_tmpfs("size=128k")
        self.assertEqual(r.code, 1, r)
        # The first failed write ends the fetch: only the articles then on
        # their way (one per worker) fail too.
        self.assertIn("write article: No space left on device\n", r.err)
        self.assertLessEqual(r.err.count("write article"), 4, r.err)
        got = packet_articles(self.sb, saved)  # every frame whole
        self.assert_whole_copies(got)
        stored = sum(len(arts) for arts in got.values())
        self.assertTrue(0 < stored < 300, stored)
        newsrc = newsrc_marks(self.sb)
        for group in self.groups:
            self.assertEqual(newsrc[group], {number_of(a) for a in got.get(group, [])})

    def test_summary_that_did_not_fit_leaves_its_articles_unread(self):
        # One page: AREAS takes it, and no summary can be stored.
        r, saved = self.fetch_on_tmpfs("size=4k", "-u")
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: cannot store the summary of kelpie.", r.err)
        self.assertIn(": No space left on device\n", r.err)
        self.assertIn("kelpie:  150 unread articles in kelpie.a (sumnews)\n", r.out)
        for _, name, enc in read_areas(saved):
            self.assertEqual(enc, "ic")
        self.assertFalse([n for n in os.listdir(saved) if n.upper().endswith(".IDX")
                          and os.path.getsize(os.path.join(saved, n))])
        # The summaries are not in the packet: the articles stay unread.
        self.assertEqual(self.sb.read("newsrc", home=True), self.NEWSRC.encode())


class OtherOperationsTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)
        self.groups = {"kelpie.a": [article("kelpie.a", n) for n in range(1, 31)],
                       "kelpie.b": [article("kelpie.b", n) for n in range(1, 4)],
                       "kelpie.new": [article("kelpie.new", 1)]}
        self.sb.write("newsrc", crlf("kelpie.a: 1-27\nkelpie.b: 1-2\n"), home=True)

    def kelpie(self, *args):
        with ScriptedServer(NntpNewsServer(self.groups).handler) as server:
            r = self.sb.run("kelpie", "-m", *args, "nntp://127.0.0.1:%d" % server.port,
                            timeout=WAIT)
        self.lines = server.all_lines()
        return r

    def test_query_reports_unread_articles_in_the_exit_code(self):
        r = self.kelpie("-Q")
        self.assertEqual(r.code, 16, r)
        self.assertIn("kelpie:    3 unread articles in kelpie.a\n"
                      "kelpie:    1 unread article  in kelpie.b\n"
                      "kelpie: appr. 4 articles waiting for download\n", r.out)
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1-27\nkelpie.b: 1-2\n"))
        self.sb.write("newsrc", crlf("kelpie.a: 1-30\nkelpie.b: 1-3\n"), home=True)
        self.assertEqual(self.kelpie("-Q").code, 0)
        r = self.sb.run("kelpie", "-m", "-Q", "nntp://127.0.0.1:%d" % unused_port())
        self.assertEqual(r.code, 9, r)

    def test_first_connection_refused_the_second_attempt_connects(self):
        def closed(conn):
            conn.drop()

        def busy(conn):
            conn.send("400 too busy")
            conn.drop()

        for refusal in (closed, busy):
            for args, code, line in (
                    (["-t", "1"], 0, "kelpie: 1 thread was connected successfully\n"),
                    (["-Q"], 16, "kelpie: appr. 4 articles waiting for download\n")):
                with self.subTest(refusal=refusal.__name__, args=args):
                    self.sb.write("newsrc", crlf("kelpie.a: 1-27\nkelpie.b: 1-2\n"), home=True)
                    news = NntpNewsServer(self.groups)
                    with ScriptedServer(handlers=[refusal, news.handler]) as server:
                        r = self.sb.run("kelpie", "-m", *args,
                                        "nntp://127.0.0.1:%d" % server.port, timeout=WAIT)
                    self.assertEqual(r.code, code, r)
                    self.assertEqual(server.accepted, 2)
                    self.assertIn("kelpie: connected to news server 127.0.0.1 (", r.out)
                    self.assertNotIn("cannot connect", r.out)
                    self.assertIn(line, r.out)

    def test_catch_up_keeps_the_last_articles(self):
        r = self.kelpie("-c2")
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: catch up kelpie.a:  1-30\n", r.out)
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1-28\nkelpie.b: 1-2\n"))

    def test_summary_writes_index_areas_and_marks_read(self):
        r = self.kelpie("-u")
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie:    3 unread articles in kelpie.a (sumnews)\n", r.out)
        areas = {name: (prefix, enc) for prefix, name, enc in read_areas(self.sb.work)}
        prefix, enc = areas["kelpie.a"]
        self.assertEqual(enc, "ic")
        with open(find_nocase(self.sb.work, prefix + ".IDX"), "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        self.assertEqual([l.split("\t")[-1] for l in lines], ["28", "29", "30"])
        self.assertTrue(lines[0].startswith("\tkelpie.a 28\tt28@x.test\t"))
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1-30\nkelpie.b: 1-3\n"))
        self.assertFalse([l for l in self.lines if l.startswith("ARTICLE")])

    def test_new_groups_are_added_unsubscribed(self):
        r = self.kelpie("-a", "-t", "2")
        self.assertEqual(r.code, 0, r)
        self.assertIn("LIST", self.lines)
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1-30\nkelpie.b: 1-3\nkelpie.new! 0\n"))
        self.assertTrue(self.sb.exists("newstime", home=True))
        with open(find_nocase(self.sb.work, "STSMAIL.MSG"), "rb") as f:
            report = f.read()
        self.assertIn(b"new newsgroups:\n\nkelpie.new\n", report)

    def test_summary_cut_inside_a_line_keeps_only_the_whole_lines(self):
        # Article 28's line arrives whole, 29's up to its Xref field (eight
        # fields, enough to look complete), then the connection ends.
        class HalfLine(NntpNewsServer):
            def _xover(self, conn, arg, state, arts):
                conn.send("224 Overview information follows",
                          "28\tSubject 28\tt28@x.test\t\t<kelpie.a.28@x.test>\t\t100\t3\t")
                conn.send_raw(b"29\tSubject 29\tt29@x.test\t\t<kelpie.a.29@x.test>\t\t100\t3\tXr")
                conn.drop()

        with ScriptedServer(HalfLine(self.groups).handler) as server:
            r = self.sb.run("kelpie", "-m", "-u", "-t", "1",
                            "nntp://127.0.0.1:%d" % server.port, timeout=WAIT)
        self.assertEqual(r.code, 1, r)  # kelpie.b is left for want of a connection
        self.assertIn("sumnews of kelpie.a aborted:\n\tXOVER aborted\n", r.out)
        areas = {name: prefix for prefix, name, enc in read_areas(self.sb.work)}
        with open(find_nocase(self.sb.work, areas["kelpie.a"] + ".IDX"), "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        self.assertEqual([l.split("\t")[-1] for l in lines], ["28"])
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1-28\nkelpie.b: 1-2\n"))


if __name__ == "__main__":
    unittest.main()
