"""-P and NNTP pipelining (RFC 3977 section 3.5): each news worker keeps up
to 64 ARTICLE (or, with a score file, HEAD and then BODY) requests in flight
and reads the answers in order. The fault cases of test_news_faults run
again with -P, where every error answer and every drop comes in the middle
of a window; the verdicts stay: no article marked read that is not in the
packet, the exit code says whether everything came."""

import threading
import time
import unittest

import test_news_faults as faults
from kelpietest import crlf, sandbox
from scripted import NntpNewsServer, ScriptedServer

WINDOW = 64


class Pipelined:
    """Runs every fetch of a NewsFaultTest with -P."""

    def fetch(self, fault, threads, scored=False, url_user="", args=(), **server):
        return super().fetch(fault, threads, scored, url_user, ("-P",) + tuple(args), **server)


def depth_recorder(depths, fetch_words=("ARTICLE", "HEAD")):
    """A fault that holds the first answer to an article request (of the
    whole server) until WINDOW requests have arrived on that connection,
    then records their count and lets the server answer. The group has
    more articles than all windows together, so the first worker to ask
    always fills its window."""
    lock = threading.Lock()

    def fault(conn, word, arg, state):
        if word not in fetch_words:
            return False
        with lock:
            if depths:
                return False
            depths.append(None)

        def requests(lines):
            return sum(1 for ln in lines if ln.split(" ")[0] in fetch_words)
        conn.wait_received(lambda lines: requests(lines) >= WINDOW, timeout=20)
        depths[0] = requests(conn.lines)
        return False
    return fault


class PipelinedAnswerTest(Pipelined, faults.ArticleAnswerTest, unittest.TestCase):
    """The answers of ArticleAnswerTest (423, 430, other 4xx) in a window."""

    def test_a_window_of_requests_is_in_flight_before_the_first_answer(self):
        self.groups["kelpie.f"] = [faults.article("kelpie.f", n) for n in range(1, 401)]
        for threads, scored in self.everywhere():
            if threads == 20:
                continue  # 400 articles fill the windows of four workers, not twenty
            depths = []
            r, sb, lines = self.fetch(depth_recorder(depths), threads, scored)
            self.judge(r, sb, 0)
            self.assertEqual(self.stored(sb)["kelpie.f"], set(range(1, 401)))
            # A whole window was out before the first answer came.
            self.assertEqual(depths, [WINDOW])
            word = "HEAD" if scored else "ARTICLE"
            self.assertEqual(sorted(int(ln.split()[1]) for ln in lines
                                    if ln.startswith(word + " ")),
                             sorted(list(range(1, 401)) + list(range(1, 31))))
            if scored:  # every header kept: one BODY each
                self.assertEqual(sum(1 for ln in lines if ln.startswith("BODY ")), 430)

    def test_the_size_limit_stops_taking_numbers(self):
        # Articles of 2 KB, a limit of 200 KB: the requests out when the
        # limit is reached are still read and stored (the connection stays
        # in step); no new one goes out, and the newsrc marks what came.
        # The group holds more than twenty full windows, so that the limit
        # always comes before every number has gone out.
        body = b"x" * 2000 + b"\n"
        count = 20 * WINDOW + 200
        self.groups["kelpie.f"] = [faults.article("kelpie.f", n) + body
                                   for n in range(1, count + 1)]
        for threads, scored in self.everywhere(scored_too=False):
            r, sb, lines = self.fetch(None, threads, args=("-k", "200"))
            self.assertIn("kelpie: ok, we've read enough...\n", r.out)
            stored = self.judge(r, sb, 0)
            asked = sum(1 for ln in lines if ln.startswith("ARTICLE "))
            # The windows open only as far as the limit leaves (the line
            # count's listing takes some of it): the hundred or so articles
            # that reach it, kelpie.g's thirty, and a few more per
            # connection while the bytes on their way are not yet counted;
            # not a window of 64 each.
            self.assertLessEqual(asked, 130 + 12 * threads)
            self.assertGreater(asked, 50)
            if threads == 1:
                # With more connections the next group may be under way on
                # another one before the limit is reached.
                self.assertNotIn("kelpie.g", stored)

    def test_a_failed_next_marks_nothing_after_the_misses(self):
        # More missing articles in a row than a window holds, no XHDR: once
        # the window is answered, NEXT looks for the next article and gets
        # no 421, so nothing after the misses counts as gone; the numbers
        # after them are asked for, and those that exist come.
        self.groups["kelpie.f"] = [faults.article("kelpie.f", n) for n in range(1, 201)]
        self.groups["kelpie.f"][4:154] = [None] * 150
        for answer in ("503 program fault", "412 no newsgroup selected"):
            for scored in (False, True):
                with self.subTest(answer=answer, scored=scored):
                    r, sb, lines = self.fetch(faults.without_xhdr(answer), 1, scored)
                    self.assertIn("NEXT", lines)
                    stored = self.judge(r, sb, 0)
                    self.assertEqual(stored["kelpie.f"], set(range(1, 5)) | set(range(155, 201)))

    def test_a_gap_longer_than_the_window_is_stepped_over_by_next(self):
        self.groups["kelpie.f"] = [faults.article("kelpie.f", n) for n in range(1, 401)]
        self.groups["kelpie.f"][4:354] = [None] * 350
        r, sb, lines = self.fetch(faults.without_xhdr(), 1)
        self.assertEqual(self.judge(r, sb, 0)["kelpie.f"], set(range(1, 5)) | set(range(355, 401)))
        asked = [int(ln.split()[1]) for ln in lines if ln.startswith("ARTICLE ")][:-30]
        # The misses end the window; NEXT finds 355; the numbers between
        # are not asked for.
        self.assertIn("NEXT", lines)
        self.assertLess(len(asked), 4 + 2 * WINDOW + 50, asked)

    def test_a_drop_in_the_middle_of_a_window_marks_only_what_was_stored(self):
        for threads, scored in self.everywhere():
            dropped = []

            def fault(conn, word, arg, state):
                if (word in ("ARTICLE", "BODY") and arg == "15" and not dropped
                        and state["group"] == "kelpie.f"):
                    dropped.append(state["index"])
                    conn.send("22%d 15 <x> article" % (0 if word == "ARTICLE" else 2),
                              "Subject: half", "", "half a body")
                    conn.drop()
                return False
            r, sb, _ = self.fetch(fault, threads, scored)
            stored = self.judge(r, sb, 1)
            self.assertNotIn(15, stored.get("kelpie.f", set()))
            # The answer broke off, or (the server has closed) a request
            # did not go out.
            self.assertRegex(r.out, r"kelpie: kelpie\.f: (BODY/ARTICLE aborted|"
                                    r"(ARTICLE|HEAD|BODY) \d+:  (cannot transmit|no reply))\n")
            if threads == 1:
                # The only connection broke in kelpie.f: kelpie.g waits too.
                self.assertLessEqual(stored.get("kelpie.f", set()), set(range(1, 15)))
                self.assertNotIn("kelpie.g", stored)


class PipelinedLoginTest(Pipelined, faults.LoginTest, unittest.TestCase):
    """Logins asked for at GROUP, and in the middle of a window."""

    def test_a_login_asked_for_at_the_articles_is_given_and_all_come(self):
        for threads, scored in self.everywhere():
            r, sb, lines = self.fetch(self.login_at_articles, threads, scored,
                                      url_user="fred:right@", user="fred", password="right")
            self.assertEqual(self.judge(r, sb, 0), {g: set(range(1, 31)) for g in faults.GROUPS})
            self.assertLessEqual(lines.count("AUTHINFO USER fred"), threads)


class PipelinedBrokenConnectionTest(Pipelined, faults.BrokenConnectionTest,
                                    unittest.TestCase):
    """With -P a reading connection asks CAPABILITIES first and sends MODE
    READER only to a server that does not list READER."""

    @staticmethod
    def mode_switching(conn, word, arg, state):
        """Lists MODE-READER (no READER) until MODE READER came."""
        if word == "CAPABILITIES" and not state.get("reader"):
            conn.send("101 Capability list:", "VERSION 2", "IHAVE", "MODE-READER", ".")
            return True
        if word == "MODE":
            state["reader"] = True
        return False

    def test_a_connection_ending_at_capabilities_is_tried_again(self):
        for threads, _ in self.everywhere(scored_too=False):
            r, sb, _ = self.fetch(self.drop_first("CAPABILITIES"), threads)
            self.assertEqual(self.judge(r, sb, 0), {g: set(range(1, 31)) for g in faults.GROUPS})
            self.assertNotIn("no reply", r.out)

    def test_a_mode_switching_server_gets_mode_reader_and_is_asked_again(self):
        r, sb, lines = self.fetch(self.mode_switching, 1)
        self.assertEqual(self.judge(r, sb, 0), {g: set(range(1, 31)) for g in faults.GROUPS})
        self.assertEqual(lines[:4], ["CAPABILITIES", "MODE READER", "CAPABILITIES",
                                     "GROUP kelpie.f"])
        # A server that lists READER gets no MODE READER.
        r, sb, lines = self.fetch(None, 1)
        self.assertEqual(self.judge(r, sb, 0), {g: set(range(1, 31)) for g in faults.GROUPS})
        self.assertEqual(lines[:2], ["CAPABILITIES", "GROUP kelpie.f"])
        self.assertNotIn("MODE READER", lines)

    def test_a_connection_ending_at_mode_reader_is_tried_again(self):
        # As without -P, on a server that switches modes (the only one that
        # gets MODE READER here).
        for threads, _ in self.everywhere(scored_too=False):
            dropped = self.drop_first("MODE")

            def fault(conn, word, arg, state, dropped=dropped):
                return (self.mode_switching(conn, word, arg, state)
                        or dropped(conn, word, arg, state))
            r, sb, lines = self.fetch(fault, threads)
            self.assertEqual(self.judge(r, sb, 0), {g: set(range(1, 31)) for g in faults.GROUPS})
            self.assertNotIn("no reply", r.out)
            self.assertIn("MODE READER", lines)

    def test_without_the_option_one_request_at_a_time(self):
        depths = []

        def fault(conn, word, arg, state):
            if word == "ARTICLE" and "depth" not in state:
                # The client waits for this answer: nothing more comes.
                conn.wait_received(lambda lines: False, timeout=0.5)
                state["depth"] = sum(1 for ln in conn.lines if ln.startswith("ARTICLE"))
                depths.append(state["depth"])
            return False
        r, sb, _ = faults.NewsFaultTest.fetch(self, fault, 1)
        self.judge(r, sb, 0)
        self.assertEqual(depths, [1])


class PipelinedConnectionsTest(Pipelined, faults.NewsFaultTest, unittest.TestCase):
    """What -P saves on the round trips around the articles: a connection
    that joins a group under way sends its GROUP ahead of its window, and
    at the end every connection's QUIT goes out before the first answer."""

    COUNT = 400

    def setUp(self):
        super().setUp()
        self.groups["kelpie.g"] = []

    def run_joined(self, on_join, on_quit=None):
        """A run with four connections. The first GROUP of kelpie.f is the
        group's own (it needs the numbers first); every article answer
        waits (10 s at most in all) until the three other connections have
        joined with their GROUP, so that each of them finds articles left
        however late it connects. on_join(conn, state) may answer a joining
        connection's GROUP (True) instead of the server; on_quit(conn) sees
        each QUIT. Returns (result, sandbox, server lines)."""
        lock = threading.Condition()
        joined = [0]
        deadline = time.monotonic() + 10

        def fault(conn, word, arg, state):
            if word == "GROUP" and arg == "kelpie.f":
                if "joined" not in state:
                    with lock:
                        state["joined"] = joined[0] > 0
                        joined[0] += 1
                        lock.notify_all()
                return state["joined"] and on_join(conn, state)
            if word == "ARTICLE":
                with lock:
                    lock.wait_for(lambda: joined[0] >= 4,
                                  timeout=max(0.0, deadline - time.monotonic()))
            if word == "QUIT" and on_quit:
                on_quit(conn)
            return False
        return self.fetch(fault, 4)

    @staticmethod
    def requests_behind_group(conn):
        """Whether an article request comes behind the connection's last
        GROUP before it is answered (waits up to 10 s for one)."""
        at = max(i for i, ln in enumerate(conn.lines) if ln.startswith("GROUP "))
        return conn.wait_received(
            lambda lines: any(ln.startswith("ARTICLE ") for ln in lines[at + 1:]),
            timeout=10)

    def test_a_joining_connection_sends_group_with_its_window(self):
        ahead = []

        def on_join(conn, state):
            ahead.append(self.requests_behind_group(conn))
            return False
        r, sb, _ = self.run_joined(on_join)
        self.assertEqual(self.judge(r, sb, 0), {"kelpie.f": set(range(1, 401))})
        self.assertEqual(ahead, [True, True, True])

    def test_every_quit_goes_out_before_the_first_answer(self):
        lock = threading.Condition()
        quits = [0]
        first = []

        def on_quit(conn):
            with lock:
                quits[0] += 1
                lock.notify_all()
                if quits[0] == 1:
                    lock.wait_for(lambda: quits[0] >= 4, timeout=10)
                    first.append(quits[0])
        r, sb, _ = self.run_joined(lambda conn, state: False, on_quit)
        self.assertEqual(self.judge(r, sb, 0), {"kelpie.f": set(range(1, 401))})
        self.assertEqual(first, [4])

    def test_a_refused_joining_group_drops_the_answers_behind_it(self):
        # The answers to the requests behind a refused GROUP belong to no
        # group of ours: they are dropped, and GROUP is asked again alone
        # (after a 480 it would log in). Refused once, every article comes;
        # refused again, that worker fails and what it had asked for stays
        # unread, the rest is stored.
        for answer, again in (("480 Authentication required", False),
                              ("411 No such group", False),
                              ("503 program fault", True)):
            with self.subTest(answer=answer):
                refused = []

                def on_join(conn, state, answer=answer, again=again):
                    refusals = state.setdefault("refusals", 0)
                    if refusals and not again:
                        return False
                    if not refusals:
                        refused.append((conn, self.requests_behind_group(conn)))
                    state["refusals"] += 1
                    conn.send(answer)
                    return True
                r, sb, _ = self.run_joined(on_join)
                stored = self.judge(r, sb, 1 if again else 0)
                self.assertEqual([ahead for _, ahead in refused], [True] * 3)
                # Asked again alone: GROUP twice on each.
                self.assertEqual([c.lines.count("GROUP kelpie.f") for c, _ in refused], [2] * 3)
                if not again:
                    self.assertEqual(stored, {"kelpie.f": set(range(1, 401))})
                else:
                    self.assertEqual(r.out.count(
                        "kelpie: kelpie.f: GROUP kelpie.f:  fatal (503 program fault)\n"), 3)
                    self.assertNotIn("unsubscribe", r.out)
                    self.assertLess(len(stored.get("kelpie.f", set())), 400)

    def test_a_joining_group_refused_before_the_connection_ends_says_why(self):
        # The refusal, not the answers that could no longer be dropped, is
        # what the log says.
        def on_join(conn, state):
            self.assertTrue(self.requests_behind_group(conn))
            conn.send("502 no permission")
            conn.drop()
            return True
        r, sb, _ = self.run_joined(on_join)
        stored = self.judge(r, sb, 1)
        self.assertEqual(r.out.count(
            "kelpie: kelpie.f: GROUP kelpie.f:  fatal (502 no permission)\n"), 3, r.out)
        self.assertNotIn("no reply", r.out)
        self.assertLess(len(stored.get("kelpie.f", set())), 400)


class PipelinedLineCountTest(Pipelined, faults.LineCountTest, unittest.TestCase):
    def test_each_request_goes_out_once_in_order(self):
        news = NntpNewsServer({"kelpie.f": [faults.article("kelpie.f", n) for n in range(1, 6)]})
        sb = sandbox(self)
        sb.write("newsrc", crlf("kelpie.f: 0\n"), home=True)
        with ScriptedServer(news.handler) as server:
            r = sb.run("kelpie", "-m", "-P", "-t", "1", "nntp://127.0.0.1:%d" % server.port,
                       timeout=60)
            lines = server.all_lines()
        self.assertEqual(r.code, 0, r)
        self.assertEqual([ln for ln in lines if ln.startswith("ARTICLE")],
                         ["ARTICLE %d" % n for n in range(1, 6)])


if __name__ == "__main__":
    unittest.main()
