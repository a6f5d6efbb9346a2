"""News reception against a news server that fails on purpose: answers to
ARTICLE, HEAD and BODY that are no "no such article", connections that end
at MODE READER, at GROUP or inside an XHDR listing, refused logins, GROUP
numbers that no newsrc can hold, XHDR lines outside the range asked for,
the statistics after an interrupt. Each case runs with one, four and twenty
connections, and where it matters with a score file (HEAD, then BODY). The
verdicts: no article is marked read that is not in the packet, the exit
code tells whether everything was fetched, and the run ends in time."""

import re
import signal
import threading
import time
import unittest

from kelpietest import crlf, find_nocase, parse_newsrc, read_areas, read_framed, sandbox
from scripted import NntpNewsServer, ScriptedServer

WAIT = 60.0
GROUPS = ("kelpie.f", "kelpie.g")
# Rules for both groups, which no article meets: every article is fetched
# header first.
SCORE = "kelpie.* {\n-100 subject: spam\n}\n"
THREADS = (1, 4, 20)


def article(group, n):
    return ("From: t%d@x.test\nSubject: %s %d\nMessage-ID: <%s.%d@x.test>\n\nbody %d\n"
            % (n, group, n, group, n, n)).encode()


def number_of(message):
    return int(re.search(rb"Message-ID: <[^>]*\.(\d+)@x\.test>", message).group(1))


def without_xhdr(next_answer=None):
    """A fault: XHDR is an unknown command ("500 What?"), and NEXT gets
    next_answer when one is given."""
    def fault(conn, word, arg, state):
        if word == "XHDR" or (word == "NEXT" and next_answer):
            conn.send("500 What?" if word == "XHDR" else next_answer)
            return True
        return False
    return fault


class FaultyNews(NntpNewsServer):
    """An NntpNewsServer that asks `fault(conn, word, arg, state)` first
    about every command after the greeting (MODE READER and AUTHINFO
    included); a fault that returns True has answered (or dropped the
    connection) instead of the server. `state` is the connection's state
    (state["index"] counts the connections, state["news"] is the server)."""

    def __init__(self, groups, fault=None, **kw):
        super().__init__(groups, **kw)
        self.fault = fault or (lambda conn, word, arg, state: False)
        self.connections = 0

    def _new_state(self, conn):
        with self._lock:
            index = self.connections
            self.connections += 1
        return dict(super()._new_state(conn), index=index, news=self)

    def _fault(self, conn, word, arg, state):
        return self.fault(conn, word, arg, state)


class NewsFaultTest(unittest.TestCase):
    """Runs kelpie against a FaultyNews and judges what it left."""

    COUNT = 30  # articles per group, all unread

    def setUp(self):
        self.groups = {g: [article(g, n) for n in range(1, self.COUNT + 1)] for g in GROUPS}
        self.newsrc = "".join("%s: 0\n" % g for g in GROUPS)

    def fetch(self, fault, threads, scored=False, url_user="", args=(), **server):
        """One fresh run; returns (result, sandbox, server lines)."""
        sb = sandbox(self)
        sb.write("newsrc", crlf(self.newsrc), home=True)
        if scored:
            sb.write("score", crlf(SCORE), home=True)
        news = FaultyNews(self.groups, fault, **server)
        with ScriptedServer(news.handler) as srv:
            r = sb.run("kelpie", "-m", "-t", str(threads), *args,
                       "nntp://%s127.0.0.1:%d" % (url_user, srv.port), timeout=WAIT)
            lines = srv.all_lines()
        self.assertFalse(r.timed_out, r)
        return r, sb, lines

    def stored(self, sb):
        """{group: set of article numbers} in the packet, each stored once
        and byte for byte."""
        out = {}
        for prefix, name, enc in read_areas(sb.work):
            if enc != "Bn":
                continue
            for message in read_framed(find_nocase(sb.work, prefix + ".MSG")):
                n = number_of(message)
                self.assertEqual(message, self.groups[name][n - 1])
                self.assertNotIn(n, out.setdefault(name, set()))
                out[name].add(n)
        return out

    def judge(self, r, sb, code):
        """The verdicts: the exit code (a failure asks for the status
        report), and every article marked read that exists is in the
        packet, every one in the packet marked. Returns what was stored."""
        self.assertEqual(r.code, code, r)
        if code != 0:
            self.assertTrue(find_nocase(sb.work, "STSMAIL.MSG"), r)
        stored = self.stored(sb)
        marks = parse_newsrc(sb.read("newsrc", home=True).decode("latin-1"))
        for group in GROUPS:
            exists = {n for n, a in enumerate(self.groups[group], 1) if a is not None}
            self.assertEqual(marks.get(group, set()) & exists, stored.get(group, set()),
                             group)
        return stored

    def everywhere(self, scored_too=True):
        for threads in THREADS:
            for scored in ((False, True) if scored_too else (False,)):
                with self.subTest(threads=threads, scored=scored):
                    yield threads, scored


class ArticleAnswerTest(NewsFaultTest):
    """Only 423 and 430 say that an article is gone."""

    def test_other_answers_to_an_article_request_leave_it_unread(self):
        for answer in ("400 service discontinued", "403 archive unreachable",
                       "411 no such group", "412 no newsgroup selected",
                       "481 go away", "480 login please"):
            for threads, scored in self.everywhere():
                with self.subTest(answer=answer):
                    def fault(conn, word, arg, state, answer=answer):
                        if word in ("ARTICLE", "BODY") and arg == "7":
                            conn.send(answer)
                            return True
                        return False
                    r, sb, _ = self.fetch(fault, threads, scored)
                    stored = self.judge(r, sb, 1)
                    self.assertNotIn(7, stored.get("kelpie.f", set()))
                    if not answer.startswith("480"):  # that one asks for a login
                        self.assertIn("kelpie: kelpie.f: %s 7:  %s\n"
                                      % ("BODY" if scored else "ARTICLE", answer), r.out)

    def test_no_such_article_is_marked_and_the_run_succeeds(self):
        for threads, scored in self.everywhere():
            def fault(conn, word, arg, state):
                if word in ("ARTICLE", "HEAD") and arg in ("7", "8"):
                    conn.send("423 No such article number %s" % arg if arg == "7" else
                              "430 No such article")
                    return True
                return False
            r, sb, _ = self.fetch(fault, threads, scored)
            self.assertEqual(r.code, 0, r)
            marks = parse_newsrc(sb.read("newsrc", home=True).decode("latin-1"))
            self.assertEqual(marks["kelpie.f"], set(range(1, 31)))
            self.assertEqual(self.stored(sb)["kelpie.f"], set(range(1, 31)) - {7, 8})


    def test_a_failed_next_marks_nothing_after_the_misses(self):
        # Ten missing articles in a row on one connection, no XHDR to find
        # them: NEXT looks for the next one and gets no 421 ("no next
        # article", which would let the rest count as gone).
        for answer in ("503 program fault", "412 no newsgroup selected"):
            for scored in (False, True):
                with self.subTest(answer=answer, scored=scored):
                    self.groups["kelpie.f"][4:14] = [None] * 10

                    r, sb, lines = self.fetch(without_xhdr(answer), 1, scored)
                    self.assertIn("NEXT", lines)
                    stored = self.judge(r, sb, 0)
                    self.assertEqual(stored["kelpie.f"], set(range(1, 5)) | set(range(15, 31)))


class LoginTest(NewsFaultTest):
    """A login the server asks for and does not get."""

    @staticmethod
    def login_at_articles(conn, word, arg, state):
        # GROUP goes without a login; the articles ask for one.
        if word == "GROUP" and not state["authed"]:
            state["news"]._command(conn, word, arg, state)
            return True
        return False

    def test_a_refused_login_is_said_once_and_fails_the_run(self):
        for where in ("group", "article"):
            for threads, scored in self.everywhere():
                with self.subTest(where=where):
                    fault = self.login_at_articles if where == "article" else None
                    r, sb, lines = self.fetch(fault, threads, scored, url_user="fred:wrong@",
                                              user="fred", password="right")
                    self.assertEqual(self.judge(r, sb, 1), {})
                    self.assertEqual(r.out.count(
                        "kelpie: news server 127.0.0.1 refused the login of fred\n"), 1, r.out)
                    self.assertNotIn("unsubscribe", r.out)

    def test_without_a_user_nothing_is_sent_and_the_way_to_give_one_is_said(self):
        for threads, scored in self.everywhere(scored_too=False):
            r, sb, lines = self.fetch(None, threads, user="fred", password="right")
            self.assertEqual(self.judge(r, sb, 1), {})
            self.assertIn("kelpie: news server 127.0.0.1 asks for a login; give the user and "
                          "password in the URL (nntp://user:password@127.0.0.1) or in "
                          "~/.netrc\n", r.out)
            self.assertFalse([l for l in lines if l.startswith("AUTHINFO")], lines)
            self.assertNotIn("unsubscribe", r.out)

    def test_query_against_a_refused_login_gives_the_news_error(self):
        for url_user in ("fred:wrong@", ""):
            with self.subTest(url_user=url_user):
                r, sb, _ = self.fetch(None, 1, url_user=url_user, args=("-Q",),
                                      user="fred", password="right")
                self.assertEqual(r.code, 9, r)

    def test_a_good_login_reads_everything(self):
        for threads, scored in self.everywhere(scored_too=False):
            r, sb, _ = self.fetch(None, threads, url_user="fred:right@", user="fred",
                                  password="right")
            self.assertEqual(self.judge(r, sb, 0),
                             {g: set(range(1, 31)) for g in GROUPS})


class BrokenConnectionTest(NewsFaultTest):
    """A connection that ends at MODE READER or at GROUP is no idle worker."""

    def drop_first(self, command):
        dropped = []
        lock = threading.Lock()

        def fault(conn, word, arg, state):
            if word != command:
                return False
            with lock:
                if dropped:
                    return False
                dropped.append(state["index"])
            conn.drop()
            return True
        return fault

    def test_a_connection_ending_at_mode_reader_is_tried_again(self):
        for threads, scored in self.everywhere(scored_too=False):
            r, sb, _ = self.fetch(self.drop_first("MODE"), threads)
            self.assertEqual(self.judge(r, sb, 0), {g: set(range(1, 31)) for g in GROUPS})
            self.assertNotIn("no reply", r.out)

    def test_a_connection_ending_at_group_hands_the_group_on(self):
        for threads, scored in self.everywhere():
            r, sb, _ = self.fetch(self.drop_first("GROUP"), threads, scored)
            self.assertIn(":  no reply\n", r.out)
            self.assertNotIn("unsubscribe", r.out)
            if threads == 1:
                # Nobody is left to read it: the run fails, nothing marked.
                self.assertEqual(self.judge(r, sb, 1), {})
            else:
                self.assertEqual(self.judge(r, sb, 0),
                                 {g: set(range(1, 31)) for g in GROUPS})

    def test_catch_up_and_summary_hand_a_group_on_too(self):
        # -c marks all but the last ten, -u all thirty (with a summary).
        for option, marked in (("-c", set(range(1, 21))), ("-u", set(range(1, 31)))):
            for threads in (1, 4):
                with self.subTest(option=option, threads=threads):
                    r, sb, _ = self.fetch(self.drop_first("GROUP"), threads, args=(option,))
                    self.assertIn(":  no reply\n", r.out)
                    self.assertNotIn("cannot select", r.out)
                    marks = parse_newsrc(sb.read("newsrc", home=True).decode("latin-1"))
                    if threads == 1:
                        # Nobody is left to do it: the run fails, nothing marked.
                        self.assertEqual(r.code, 1, r)
                        self.assertFalse(any(marks.get(g) for g in GROUPS), marks)
                    else:
                        self.assertEqual(r.code, 0, r)
                        self.assertEqual({g: marks.get(g) for g in GROUPS},
                                         {g: marked for g in GROUPS})

    def test_an_unknown_group_alone_keeps_the_advice_to_unsubscribe(self):
        self.newsrc += "kelpie.gone: 0\n"
        r, sb, _ = self.fetch(None, 2)
        self.assertEqual(self.judge(r, sb, 0), {g: set(range(1, 31)) for g in GROUPS})
        self.assertIn("cannot select kelpie.gone:\n\tGROUP kelpie.gone:  411 No such group "
                      "kelpie.gone\n\tunsubscribe group manually\n", r.out)


class GroupNumbersTest(NewsFaultTest):
    """GROUP answers whose numbers no newsrc can hold."""

    def test_numbers_beyond_the_newsrc_refuse_the_group(self):
        for high in ("8589934592", "9223372036854775807", "99999999999999999999999"):
            for threads, scored in self.everywhere():
                with self.subTest(high=high):
                    def fault(conn, word, arg, state, high=high):
                        if word == "GROUP" and arg == "kelpie.f":
                            state["group"] = arg
                            conn.send("211 3 1 %s kelpie.f" % high)
                            return True
                        return False
                    r, sb, lines = self.fetch(fault, threads, scored, args=("-T", "-1"))
                    stored = self.judge(r, sb, 1)
                    self.assertEqual(stored, {"kelpie.g": set(range(1, 31))})
                    self.assertIn("cannot select kelpie.f:\n\tGROUP kelpie.f:  article "
                                  "numbers out of range (211 3 1 %s kelpie.f)\n" % high, r.out)
                    self.assertNotIn("unsubscribe", r.out)
                    self.assertEqual(
                        parse_newsrc(sb.read("newsrc", home=True).decode())["kelpie.f"], set())

    def test_the_largest_number_a_newsrc_holds_is_read(self):
        top = 2147483647

        def fault(conn, word, arg, state):
            if word == "GROUP" and arg == "kelpie.f":
                state["group"] = arg
                conn.send("211 2 %d %d kelpie.f" % (top - 1, top))
                return True
            if word == "ARTICLE" and state["group"] == "kelpie.f":
                conn.send_block(article("kelpie.f", int(arg)), "220 %s <x> article" % arg)
                return True
            return False
        for threads in THREADS:
            with self.subTest(threads=threads):
                self.newsrc = "kelpie.f: 1-%d\nkelpie.g: 1-30\n" % (top - 2)
                r, sb, lines = self.fetch(fault, threads)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(sb.read("newsrc", home=True).decode(),
                                 crlf("kelpie.f: 1-%d\nkelpie.g: 1-30\n" % top))
                self.assertEqual(sorted(l for l in lines if l.startswith("ARTICLE")),
                                 ["ARTICLE %d" % (top - 1), "ARTICLE %d" % top])


class LineCountTest(NewsFaultTest):
    """The XHDR listing that finds the gaps of a group."""

    def test_lines_outside_the_range_asked_for_mark_nothing(self):
        for listed in ("9998", "4294967296", "9223372036854775807"):
            for threads, scored in self.everywhere():
                with self.subTest(listed=listed):
                    # A whole listing, with one line beyond the range in
                    # the middle: the articles after it are no gaps.
                    rows = (["%d 1" % n for n in range(1, 16)] + [listed + " 1"]
                            + ["%d 1" % n for n in range(16, 31)])

                    def fault(conn, word, arg, state, rows=rows):
                        if word == "XHDR":
                            conn.send("221 Lines follow", *rows, ".")
                            return True
                        return False
                    r, sb, _ = self.fetch(fault, threads, scored)
                    self.assertEqual(self.judge(r, sb, 0),
                                     {g: set(range(1, 31)) for g in GROUPS})

    def test_a_broken_listing_fails_its_connection(self):
        for threads, scored in self.everywhere():
            struck = []

            def fault(conn, word, arg, state):
                if word == "XHDR" and "kelpie.f" == state["group"]:
                    struck.append(True)
                    conn.send("221 Lines follow", "1 1", "2 1")
                    conn.drop()
                return False
            r, sb, _ = self.fetch(fault, threads, scored)
            # With one connection the lines are always counted; with more,
            # a group may run on a connection of its own, which counts
            # none, and which way it goes depends on timing.
            if threads == 1:
                self.assertTrue(struck)
            if not struck:
                self.assertEqual(self.judge(r, sb, 0),
                                 {g: set(range(1, 31)) for g in GROUPS})
                continue
            if threads == 1:
                self.assertIn("kelpie: kelpie.f: XHDR aborted\n", r.out)
                self.judge(r, sb, 1)
            else:
                # The counting runs beside the walk; when the walk has asked
                # for every article before the listing broke, nothing is
                # said about it.
                self.assertEqual(self.judge(r, sb, 0),
                                 {g: set(range(1, 31)) for g in GROUPS})


class InterruptTest(NewsFaultTest):
    """The statistics after an interrupt count the connections that were up."""

    def test_interrupted_fetch_counts_the_connected_workers(self):
        stalled = threading.Event()
        release = threading.Event()

        def fault(conn, word, arg, state):
            if word == "ARTICLE" and arg == "20":
                conn.send("220 20 <x> article", "Subject: half")
                stalled.set()
                release.wait(WAIT)
                conn.drop()
            return False
        sb = sandbox(self)
        sb.write("newsrc", crlf(self.newsrc), home=True)
        with ScriptedServer(FaultyNews(self.groups, fault).handler) as srv:
            running = sb.start("kelpie", "-m", "-t", "4", "nntp://127.0.0.1:%d" % srv.port)
            self.addCleanup(lambda: running.poll() is None and running.kill())
            self.assertTrue(stalled.wait(WAIT))
            time.sleep(0.3)  # the other workers go on meanwhile
            running.signal(signal.SIGINT)
            r = running.wait(timeout=WAIT)
            release.set()
        self.assertEqual(r.code, 1, r)
        self.assertNotIn(" 0 threads were connected", r.out)
        if "connected successfully" in r.out:
            self.assertIn("kelpie: 4 threads were connected successfully\n", r.out)


if __name__ == "__main__":
    unittest.main()
