"""The NNTP client session against a real INN on 127.0.0.1 (started by the
test in a private directory): groups are selected, articles fetched whole
and header first (with scoring and the Xref hook), XOVER and XHDR listed,
NEWGROUPS asked after a DATE, an article with CR LF line ends and a line
that begins with "." POSTed and read back, an article offered by IHAVE and
offered again, and AUTHINFO given on the port that requires it.

The session is driven by the test program nntp_probe, which reads one
command per line and prints one JSON object per command (see its source)."""

import json
import os
import unittest

import realservers
from kelpietest import sandbox

GROUP = "kelpie.nntp.a"
CROSS = "kelpie.nntp.b"
EMPTY = "kelpie.nntp.empty"
NEWSREADER = b"X-Newsreader: Kelpie v1.2.9.29Beta [95/NT]"


class NntpAgainstInn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inn = realservers.Inn(groups=(GROUP, CROSS, EMPTY)).start_for(cls)
        bodies = [
            "First body line.\n.A line that begins with a dot.\n..two dots\n",
            "Buy now, cheap!\n",
            "Cross-posted body.\n",
            "x" * 3000 + "\nafter a long line\n",
        ]
        subjects = ["plain", "spam offer", "cross post", "long line"]
        articles = []
        for i, (subject, body) in enumerate(zip(subjects, bodies)):
            groups = GROUP + "," + CROSS if subject == "cross post" else GROUP
            articles.append(realservers.make_article(groups, subject, body))
        cls.ids = cls.inn.inject(articles)

    def probe(self, *commands, port=None, user="-", password="-", mode="reading"):
        """Runs nntp_probe on one connection; returns its JSON results after
        the connect (which must succeed)."""
        port = port or self.inn.reader_port
        script = ["connect 127.0.0.1 %d %s %s %s" % (port, user, password, mode)]
        script += list(commands) + ["close quit"]
        sb = sandbox(self)
        r = sb.run("nntp_probe", stdin=("\n".join(script) + "\n").encode(), timeout=60)
        self.assertEqual(0, r.code, r)
        results = [json.loads(line) for line in r.out.splitlines()]
        self.assertEqual(len(script), len(results), r)
        self.assertEqual(1, results[0]["result"], results[0])
        for result in results:
            if "data" in result:
                result["data"] = result["data"].encode("latin-1")
        return results[1:-1]

    def test_selects_groups(self):
        count, low, high = self.inn.group_info(GROUP)
        a, empty, missing = self.probe("group " + GROUP, "group " + EMPTY,
                                       "group no.such.group")
        self.assertEqual((1, count, low, high),
                         (a["result"], a["count"], a["first"], a["last"]))
        self.assertEqual((1, 0), (empty["result"], empty["count"]))
        self.assertEqual(4, missing["result"])  # no such group
        self.assertEqual("GROUP no.such.group:  411 No such group no.such.group",
                         missing["error"])

    def test_fetches_whole_and_header_first_alike(self):
        _, whole, headed = self.probe("xref on", "fetch %s 1 article" % GROUP,
                                   "fetch %s 1 head" % GROUP)
        expected = self.inn.article(GROUP, 1)
        self.assertEqual((1, expected), (whole["result"], whole["data"]))
        self.assertEqual((1, expected), (headed["result"], headed["data"]))
        self.assertIn(b"\n.A line that begins with a dot.\n..two dots\n", whole["data"])
        self.assertEqual(["GROUP " + GROUP, "ARTICLE 1"], whole["sent"])
        self.assertEqual(["HEAD 1", "BODY 1"], headed["sent"])
        self.assertEqual(["xref news.localdomain %s:1" % GROUP], whole["calls"])

    def test_long_lines_arrive_whole_below_the_limit(self):
        (result,) = self.probe("fetch %s 4 article" % GROUP)
        self.assertEqual(self.inn.article(GROUP, 4), result["data"])
        self.assertIn(b"x" * 3000 + b"\nafter a long line\n", result["data"])

    def test_scoring_kills_without_fetching_the_body(self):
        _, killed, kept = self.probe("score spam -100", "fetch %s 2 head" % GROUP,
                                  "fetch %s 1 head" % GROUP)
        self.assertEqual(2, killed["result"])
        self.assertEqual("Subject: spam offer", killed["error"])
        self.assertEqual(["GROUP " + GROUP, "HEAD 2"], killed["sent"])
        self.assertEqual(1, kept["result"])
        self.assertEqual(["HEAD 1", "BODY 1"], kept["sent"])

    def test_cross_post_xref_names_both_groups(self):
        number = self.inn.numbers(GROUP)[2]
        _, result = self.probe("xref on", "fetch %s %d article" % (GROUP, number))
        self.assertEqual(1, len(result["calls"]))
        self.assertRegex(result["calls"][0],
                         r"^xref news\.localdomain %s:%d %s:1$" % (GROUP, number, CROSS))

    def test_missing_article_is_unavailable(self):
        (result,) = self.probe("fetch %s 99999 article" % GROUP)
        self.assertEqual(3, result["result"])
        self.assertEqual("ARTICLE 99999:  423 No such article number 99999", result["error"])

    def test_lists_overview_and_one_header(self):
        _, xover, xhdr, open_range = self.probe(
            "group " + GROUP, "xover 1 3", "xhdr Subject 1 3", "xover 4 4")
        lines = xover["data"].decode("latin-1").splitlines()
        self.assertEqual(["1", "2", "3"], [line.split("\t")[0] for line in lines])
        self.assertEqual(["plain", "spam offer", "cross post"],
                         [line.split("\t")[1] for line in lines])
        self.assertEqual(["1 1", "2 " + GROUP, "0 1 plain", "0 2 spam offer",
                          "0 3 cross post"], xhdr["calls"])
        self.assertEqual(["XOVER 4-"], open_range["sent"])
        self.assertTrue(open_range["data"].startswith(b"4\tlong line\t"))

    def test_new_groups_after_a_date(self):
        sb = sandbox(self)
        time_file = os.path.join(sb.work, "newstime")
        (listed,) = self.probe("newgroups %s update" % time_file)
        self.assertEqual(["DATE", "LIST"], listed["sent"])
        names = listed["data"].decode().splitlines()
        self.assertIn(GROUP, names)
        with open(time_file, "rb") as f:
            stamp = f.read()
        self.assertRegex(stamp, rb"^\d{14}\r\n$")

        self.inn.create_group("kelpie.nntp.created")
        (new,) = self.probe("newgroups %s update" % time_file)
        self.assertEqual(["DATE", "NEWGROUPS %s %s GMT"
                          % (stamp[2:8].decode(), stamp[8:14].decode())], new["sent"])
        self.assertIn("kelpie.nntp.created", new["data"].decode().splitlines())

    def test_posts_an_article_with_crlf_and_a_dot_line(self):
        sb = sandbox(self)
        mid = "<post.%d@kelpie.test>" % os.getpid()
        article = ("From: Poster <poster@kelpie.test>\r\nNewsgroups: %s\r\n"
                   "Subject: posted by the session\r\nMessage-ID: %s\r\n\r\n"
                   "first line\r\n.sig line\r\n..double\r\nlast line" % (GROUP, mid))
        sb.write("article", article.encode())
        (posted,) = self.probe("post " + os.path.join(sb.work, "article"))
        self.assertEqual(1, posted["result"], posted)
        stored = self.inn.article_by_id(mid)
        self.assertIsNotNone(stored)
        head, body = stored.split(b"\n\n", 1)
        self.assertEqual(b"first line\n.sig line\n..double\nlast line\n", body)
        self.assertIn(NEWSREADER, head.split(b"\n"))
        self.assertNotIn(b"\r", stored)

    def test_post_refused_by_the_server(self):
        sb = sandbox(self)
        sb.write("article", b"Newsgroups: no.such.group\nSubject: x\nFrom: a@b.test\n\nbody\n")
        (refused,) = self.probe("post " + os.path.join(sb.work, "article"))
        self.assertEqual(4, refused["result"], refused)
        self.assertTrue(refused["error"].startswith(
            "POST:  article not accepted by server; not posted\n\t(441 "), refused)

    def test_ihave_then_offered_again(self):
        sb = sandbox(self)
        mid = "<ihave.%d@kelpie.test>" % os.getpid()
        article = realservers.make_article(GROUP, "offered", "ihave body\n.dot\n",
                                           message_id=mid)
        sb.write("article", article.replace(b"\n", b"\r\n"))
        path = os.path.join(sb.work, "article")
        first, again = self.probe("ihave %s %s" % (path, mid), "ihave %s %s" % (path, mid),
                                  port=self.inn.peer_port, mode="posting")
        self.assertEqual(1, first["result"], first)
        self.assertEqual(["IHAVE " + mid, "."], first["sent"])
        self.assertEqual(1, again["result"], again)  # 435: the server has it
        self.assertEqual(["IHAVE " + mid], again["sent"])
        self.assertEqual("IHAVE %s:  435 Duplicate" % mid, again["error"])
        stored = self.inn.article_by_id(mid)
        self.assertIsNotNone(stored)
        self.assertTrue(stored.endswith(b"\n\nihave body\n.dot\n"), stored)

    def test_authinfo_on_demand(self):
        (selected,) = self.probe("group " + GROUP, port=self.inn.auth_port,
                                 user="kelpie", password="kelpiepw")
        self.assertEqual(1, selected["result"], selected)
        self.assertEqual(["GROUP " + GROUP, "AUTHINFO USER kelpie", "AUTHINFO PASS *",
                          "GROUP " + GROUP], selected["sent"])

        (refused,) = self.probe("group " + GROUP, port=self.inn.auth_port,
                                user="kelpie", password="wrong")
        self.assertEqual(3, refused["result"])
        self.assertEqual("AUTHINFO PASS:  481 Authentication failed", refused["error"])


if __name__ == "__main__":
    unittest.main()
