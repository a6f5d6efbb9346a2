"""Black-box tests of what a news run leaves for the next one, against a
scripted NNTP server on 127.0.0.1 (and a private INN for the kills): newsrc
lines that kelpie does not understand, the commands file after requests that
could not be served, the summary (-u) and its index areas, and the newsrc
and status report that a run killed by SIGKILL leaves."""

import os
import random
import re
import signal
import threading
import time
import unittest

import realservers
from kelpietest import (crlf, find_nocase, parse_newsrc, program_env, read_areas, read_framed,
                        sandbox, wait_for, whole_frames)
from scripted import NntpNewsServer, ScriptedServer

WAIT = 30.0


def article(group, n):
    return ("From: t%d@x.test\nSubject: %s %d\nMessage-ID: <%s.%d@x.test>\n\n"
            "body %d\n" % (n, group, n, group, n, n)).encode()


class NewsrcLinesTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)

    def test_lines_not_understood_survive_a_run(self):
        groups = {"kelpie.a": [article("kelpie.a", n) for n in range(1, 6)]}
        self.sb.write("newsrc", crlf("  comp.indented: 1-500\nkelpie.a: 1-2\n"
                                     "\tcomp.tabbed: 1-9\n\n!odd\n"), home=True)
        with ScriptedServer(NntpNewsServer(groups).handler) as server:
            r = self.sb.run("kelpie", "-m", "-t", "2", "nntp://127.0.0.1:%d" % server.port,
                            timeout=WAIT)
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: 3 articles read\n", r.out)
        newsrc = os.path.join(self.sb.home, "newsrc")
        self.assertEqual(r.err.count("not understood"), 1, r.err)
        self.assertIn("%s: 3 lines not understood, kept as written (first: line 1)\n"
                      % newsrc, r.err)
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("  comp.indented: 1-500\nkelpie.a: 1-5\n"
                              "\tcomp.tabbed: 1-9\n\n!odd\n"))
        # The lines were no groups: nothing was asked about them.
        self.assertFalse([l for l in server.all_lines() if "comp." in l])


class CommandsFileTest(unittest.TestCase):
    """The commands file keeps the requests that were not served."""

    def setUp(self):
        self.sb = sandbox(self)

    def fetch(self, server, *options):
        with ScriptedServer(server.handler) as running:
            return self.sb.run("kelpie", "-m", *options,
                               "nntp://127.0.0.1:%d" % running.port, timeout=WAIT)

    def test_articles_a_broken_connection_left_stay_requested(self):
        class DropAtTwo(NntpNewsServer):
            def _article(self, conn, word, arg, state, arts):
                if arg == "2":
                    conn.drop()
                    return
                super()._article(conn, word, arg, state, arts)

        arts = [article("kelpie.a", n) for n in range(1, 6)]
        self.sb.write("newsrc", crlf("kelpie.a: 0\n"), home=True)
        self.sb.write("commands", crlf("sendme kelpie.a 1-3 5\n"))
        r = self.fetch(DropAtTwo({"kelpie.a": arts}), "-t", "1")
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: 3 requested articles not fetched, kept in commands\n", r.out)
        self.assertEqual(self.sb.read("commands").decode("latin-1"),
                         crlf("sendme kelpie.a 2-3 5\n"))
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1\n"))
        # The next run serves the rest and the file goes.
        r = self.fetch(NntpNewsServer({"kelpie.a": arts}), "-t", "1")
        self.assertEqual(r.code, 0, r)
        self.assertFalse(self.sb.exists("commands"))
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1-3,5\n"))

    def test_only_a_group_the_server_does_not_have_drops_its_request(self):
        class Refusing(NntpNewsServer):
            answers = {"g.fatal": "503 program fault", "g.busy": "400 too busy",
                       "g.gone": "411 No such group g.gone"}

            def _command(self, conn, word, arg, state):
                if word == "GROUP" and arg in self.answers:
                    conn.send(self.answers[arg])
                    return
                super()._command(conn, word, arg, state)

        arts = [article("g.ok", n) for n in range(1, 4)]
        self.sb.write("newsrc", crlf("g.ok: 0\n"), home=True)
        self.sb.write("commands", crlf("sendme g.fatal 5\nsendme g.busy 6-7\n"
                                       "fetch x 1\nsendme g.gone 8\nsendme g.ok 2\n"))
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                r = self.fetch(Refusing({"g.ok": arts}), "-t", threads)
                self.assertEqual(r.code, 1, r)
                self.assertIn("cannot select g.busy:\n\tGROUP g.busy:  400 too busy\n", r.out)
                self.assertIn("cannot select g.gone:\n\tGROUP g.gone:  411 No such group g.gone\n"
                              "\tunsubscribe group manually\n", r.out)
                self.assertEqual(self.sb.read("commands").decode("latin-1"),
                                 crlf("sendme g.fatal 5\nsendme g.busy 6-7\n"))
                self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                                 crlf("g.ok: 2\n"))
                self.sb.write("newsrc", crlf("g.ok: 0\n"), home=True)
                self.sb.write("commands", crlf("sendme g.fatal 5\nsendme g.busy 6-7\n"
                                               "fetch x 1\nsendme g.gone 8\nsendme g.ok 2\n"))

    def test_size_limit_keeps_the_rest_of_the_file(self):
        body = ("x" * 2000 + "\n").encode()
        arts = [article("kelpie.a", n) + body for n in range(1, 101)]
        self.sb.write("newsrc", crlf("kelpie.a: 0\n"), home=True)
        self.sb.write("commands", crlf("sendme kelpie.a 1-100\nsendme kelpie.b 7\n"))
        r = self.fetch(NntpNewsServer({"kelpie.a": arts}), "-t", "1", "-k", "20")
        self.assertEqual(r.code, 0, r)  # the limit is no failure
        marked = parse_newsrc(self.sb.read("newsrc", home=True).decode("latin-1"))["kelpie.a"]
        self.assertTrue(marked and max(marked) < 100, marked)
        first = max(marked) + 1
        self.assertEqual(self.sb.read("commands").decode("latin-1"),
                         crlf("sendme kelpie.a %d-100\nsendme kelpie.b 7\n" % first))


class Stalling(NntpNewsServer):
    """Serves every article but those in `stall`, which it answers only
    once released (never, for a run that is killed)."""

    def __init__(self, groups, stall):
        super().__init__(groups)
        self.stall = set(stall)
        self.stalled = threading.Event()
        self.release = threading.Event()

    def _article(self, conn, word, arg, state, arts):
        if arg.isdigit() and int(arg) in self.stall:
            self.stalled.set()
            self.release.wait(WAIT)
            return
        super()._article(conn, word, arg, state, arts)


def packet_numbers(directory):
    """[article number] of every article in the packet's news areas."""
    numbers = []
    for prefix, name, enc in read_areas(directory):
        if enc == "Bn":
            for art in read_framed(find_nocase(directory, prefix + ".MSG")):
                numbers.append(int(re.search(rb"Subject: \S+ (\d+)", art).group(1)))
    return numbers


class KilledRunTest(unittest.TestCase):
    """A run ended by SIGKILL leaves a newsrc written on the way."""

    def setUp(self):
        self.sb = sandbox(self)

    def test_killed_fetch_brings_again_only_what_came_after_the_last_write(self):
        arts = [article("kelpie.a", n) for n in range(1, 201)]
        original = crlf("kelpie.a: 1-5\n")
        self.sb.write("newsrc", original, home=True)
        news = Stalling({"kelpie.a": arts}, stall={150})
        with ScriptedServer(news.handler) as server:
            running = self.sb.start("kelpie", "-m", "-t", "1",
                                    "nntp://127.0.0.1:%d" % server.port)
            self.addCleanup(lambda: running.poll() is None and running.kill())
            self.assertTrue(news.stalled.wait(WAIT))
            # The newsrc is written every few seconds while the fetch waits.
            done = crlf("kelpie.a: 1-149\n")
            self.assertTrue(wait_for(
                lambda: self.sb.read("newsrc", home=True).decode("latin-1") == done,
                timeout=WAIT), self.sb.read("newsrc", home=True))
            running.signal(signal.SIGKILL)
            running.wait(timeout=WAIT)
            news.release.set()
        # The backup is the file as the run began.
        self.assertEqual(self.sb.read("newsrc.old", home=True).decode("latin-1"), original)
        self.assertEqual(sorted(packet_numbers(self.sb.work)), list(range(6, 150)))
        self.assertFalse([l for l in self.sb.read("AREAS").decode("latin-1").splitlines()
                          if l.startswith("STSMAIL")])
        with ScriptedServer(NntpNewsServer({"kelpie.a": arts}).handler) as server:
            r = self.sb.run("kelpie", "-m", "-t", "4", "nntp://127.0.0.1:%d" % server.port,
                            timeout=WAIT)
        self.assertEqual(r.code, 0, r)
        # Nothing came twice, and the killed run's report is listed, last.
        self.assertEqual(sorted(packet_numbers(self.sb.work)), list(range(6, 201)))
        areas = self.sb.read("AREAS").decode("latin-1").splitlines()
        self.assertTrue(areas[-1].startswith("STSMAIL\t"), areas)
        with open(find_nocase(self.sb.work, "STSMAIL.MSG"), "rb") as f:
            self.assertEqual(f.read().count(b"\nFrom POPmail "), 1)  # two reports
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1-200\n"))


class KilledAgainstInn(unittest.TestCase):
    """SIGKILL at random moments of a large fetch from a private INN, each
    followed by a clean rerun into the same packet and newsrc: the newsrc
    a kill leaves marks only articles that are in the packet, and only the
    articles of the last few seconds before the kill come again."""

    GROUP = "kelpie.kill"
    COUNT = 60000
    # The newsrc is written every 2 s; a write itself and a loaded machine
    # may add to that.
    SECONDS_LOST = 3.0

    @classmethod
    def setUpClass(cls):
        cls.inn = realservers.Inn(groups=(cls.GROUP,)).start_for(cls)
        cls.inn.inject([realservers.make_article(cls.GROUP, "art %d" % i,
                                                 "line of the body %d\n" % i * 4)
                        for i in range(cls.COUNT)])

    def fetch(self, sb):
        return sb.start("kelpie", "-m", "-t", "1", "nntp://127.0.0.1:%d" % self.inn.reader_port)

    def numbers(self, sb, killed=False):
        """The article numbers of the packet's articles, in packet order
        (INN numbered them in the order they were injected). Right after
        a kill the last frame may be cut (a kill stops a write short at a
        page boundary; the next run cuts it off): its article is not
        counted as stored."""
        got = []
        for prefix, name, enc in read_areas(sb.work):
            if enc == "Bn":
                path = find_nocase(sb.work, prefix + ".MSG")
                frames = whole_frames(path)[0] if killed else read_framed(path)
                got += [int(realservers.header_of(a, "Subject").split()[1]) + 1
                        for a in frames]
        return got

    def test_a_kill_loses_only_the_last_seconds(self):
        rng = random.Random(os.environ.get("KELPIE_SEED", "kill"))
        for round_ in range(3):
            with self.subTest(round=round_):
                sb = sandbox(self)
                sb.write("newsrc", crlf("%s: 0\n" % self.GROUP), home=True)
                # Scored: HEAD, then BODY, for each article.
                sb.write("score", crlf("%s {\n-100 subject: spam\n}\n" % self.GROUP), home=True)
                started = time.monotonic()
                running = self.fetch(sb)
                self.addCleanup(lambda: running.poll() is None and running.kill())
                time.sleep(rng.uniform(3.5, 4.5))  # a random moment of the fetch
                running.signal(signal.SIGKILL)
                running.wait(timeout=WAIT)
                seconds = time.monotonic() - started
                stored = self.numbers(sb, killed=True)
                self.assertEqual(len(stored), len(set(stored)))
                marked = parse_newsrc(sb.read("newsrc", home=True).decode("latin-1"))[self.GROUP]
                self.assertLessEqual(marked, set(stored))  # never one that is not there
                unmarked = len(stored) - len(marked)
                rate = len(stored) / seconds
                self.assertLessEqual(unmarked, rate * self.SECONDS_LOST,
                                     "%d of %d stored in %.1f s came again" %
                                     (unmarked, len(stored), seconds))
                r = self.fetch(sb).wait(timeout=WAIT)
                self.assertEqual(r.code, 0, r)
                after = self.numbers(sb)
                # Every article is there; those stored twice are the unmarked.
                self.assertEqual(set(after), set(range(1, self.COUNT + 1)))
                self.assertEqual(len(after) - self.COUNT, unmarked)


def peak_rss_while_running(running):
    """The highest VmHWM (KiB) read from /proc while running runs."""
    peak = 0
    while running.poll() is None:
        try:
            with open("/proc/%d/status" % running.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.02)
    return peak


class NewGroupsListingTest(unittest.TestCase):
    GROUPS = 5000000

    def setUp(self):
        self.sb = sandbox(self)

    def test_five_million_new_groups_in_little_memory(self):
        count = self.GROUPS

        class Huge(NntpNewsServer):
            def _command(self, conn, word, arg, state):
                if word != "LIST":
                    return super()._command(conn, word, arg, state)
                conn.send('215 Newsgroups in form "group high low status"')
                for start in range(0, count, 20000):
                    conn.send_raw("".join("huge.group.%d 0000000001 0000000001 y\r\n" % n
                                          for n in range(start, min(start + 20000, count))))
                conn.send(".")

        self.sb.write("newsrc", crlf("kelpie.a: 0\n"), home=True)
        server = Huge({"kelpie.a": [article("kelpie.a", 1)], "huge.group.7": []})
        with ScriptedServer(server.handler, timeout=300) as running_server:
            # A sanitizer build keeps freed blocks for a while; what is
            # measured here is what the program holds.
            asan = program_env(self.sb.home)["ASAN_OPTIONS"] + ":quarantine_size_mb=1"
            running = self.sb.start("kelpie", "-m", "-a", "-t", "2",
                                    "nntp://127.0.0.1:%d" % running_server.port,
                                    env={"ASAN_OPTIONS": asan})
            self.addCleanup(lambda: running.poll() is None and running.kill())
            peak = peak_rss_while_running(running)
            r = running.wait(timeout=600)
        self.assertEqual(r.code, 0, r)
        self.assertLess(peak, 64 * 1024, "peak RSS %d KiB" % peak)
        with open(os.path.join(self.sb.home, "newsrc"), "rb") as f:
            self.assertEqual(f.readline(), b"kelpie.a: 1\r\n")
            listed = 0
            for line in f:
                listed += 1
            self.assertEqual(line, b"huge.group.%d! 0\r\n" % (count - 1))
        self.assertEqual(listed, count)
        with open(find_nocase(self.sb.work, "STSMAIL.MSG"), "rb") as f:
            report = f.read()
        self.assertIn(b"new newsgroups:\n\nhuge.group.0\nhuge.group.1\n", report)
        self.assertEqual(report.count(b"\nhuge.group."), count)


def index_lines(sb, group):
    """The lines of group's summary (its .IDX file), each with its LF."""
    areas = {name: (prefix, enc) for prefix, name, enc in read_areas(sb.work)}
    prefix, enc = areas[group]
    assert enc == "ic", enc
    with open(find_nocase(sb.work, prefix + ".IDX"), "rb") as f:
        return f.read().decode("latin-1").splitlines(keepends=True)


class SummaryTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)

    def summarize(self, server, *options):
        with ScriptedServer(server.handler) as running:
            return self.sb.run("kelpie", "-m", "-u", *options,
                               "nntp://127.0.0.1:%d" % running.port, timeout=WAIT)

    def test_long_overview_lines_are_written_whole(self):
        arts = [article("kelpie.a", n) for n in range(1, 5)]
        subject = "S" * 9000
        arts[1] = arts[1].replace(b"Subject: kelpie.a 2", b"Subject: " + subject.encode())
        self.sb.write("newsrc", crlf("kelpie.a: 0\n"), home=True)
        r = self.summarize(NntpNewsServer({"kelpie.a": arts}))
        self.assertEqual(r.code, 0, r)
        lines = index_lines(self.sb, "kelpie.a")
        self.assertEqual([l.rstrip("\n").split("\t")[-1] for l in lines], ["1", "2", "3", "4"])
        self.assertEqual(lines[1], "\t%s\tt2@x.test\t\t<kelpie.a.2@x.test>\t\t%d\t1\t2\n"
                         % (subject, len(arts[1])))
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("kelpie.a: 1-4\n"))

    def test_listing_that_breaks_off_keeps_every_earlier_mark(self):
        class CutAfter(NntpNewsServer):
            """Lists the overview lines up to `cut`, then drops."""
            cut = 150

            def _xover(self, conn, arg, state, arts):
                lo, hi = (int(x) for x in arg.split("-"))
                rows = ["%d\tSubject %d\tf\t\t<%d@x>\t\t100\t3" % (n, n, n)
                        for n in range(lo, min(hi, self.cut) + 1)]
                conn.send("224 Overview information follows", *rows)
                conn.drop()

        arts = [article("g1", n) for n in range(1, 401)]
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                self.sb.write("newsrc", crlf("g1: 1-100,200-300\ng2: 1-5\n"), home=True)
                for name in os.listdir(self.sb.work):
                    os.unlink(os.path.join(self.sb.work, name))
                r = self.summarize(CutAfter({"g1": arts, "g2": arts[:5]}), "-t", threads)
                self.assertEqual(r.code, 1, r)  # the run failed
                self.assertIn("sumnews of g1 aborted:\n\tXOVER aborted\n", r.out)
                numbers = [int(l.rstrip("\n").split("\t")[-1])
                           for l in index_lines(self.sb, "g1")]
                self.assertEqual(numbers, list(range(101, 151)))
                self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                                 crlf("g1: 1-150,200-300\ng2: 1-5\n"))
                self.assertTrue(find_nocase(self.sb.work, "STSMAIL.MSG"))  # reported


if __name__ == "__main__":
    unittest.main()
