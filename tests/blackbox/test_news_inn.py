"""kelpie's news reception against a real INN on 127.0.0.1 (started by the
test in a private directory): a newsrc of several groups with read ranges,
a thousand articles with cross-posts, a score file that kills some;
every strategy with -t 1, 4 and 20. Afterwards the packet holds exactly the
unread articles minus the killed ones, each byte for byte as INN serves it,
the newsrc marks exactly those, and a second run fetches nothing. The other
operations (-Q, -c, -u, -a) are run as a user would run them."""

import os
import shutil
import unittest

import realservers
from kelpietest import (can_mount_tmpfs, crlf, find_nocase, parse_newsrc, program, read_areas,
                        read_framed, sandbox)

GROUPS = ("kelpie.news.a", "kelpie.news.b", "kelpie.news.c")
COUNTS = {"kelpie.news.a": 500, "kelpie.news.b": 350, "kelpie.news.c": 200}
NEWSRC = "kelpie.news.a: 1-100,150-160\nkelpie.news.b: 1-50\nkelpie.news.c: 0\n"
SCORE = "kelpie.news.b {\n-100 subject: spam\n}\n"
WAIT = 240.0


def all_articles(inn, group):
    """{number: article bytes with LF ends} of group over one connection."""
    out = {}
    with realservers.NntpClient(inn.reader_port) as c:
        c.command("GROUP " + group)
        r = c.command("LISTGROUP " + group)
        numbers = [int(x) for x in c.read_block().split()] if r.startswith("211") else []
        for n in numbers:
            if c.command("ARTICLE %d" % n).startswith("220"):
                out[n] = c.read_block()
        c.command("QUIT")
    return out




class NewsAgainstInn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inn = realservers.Inn(groups=GROUPS).start_for(cls)
        articles = []
        for group in GROUPS:
            for i in range(COUNTS[group]):
                subject = "spam %d" % i if group == GROUPS[1] and i % 7 == 3 else "art %d" % i
                to = group
                if group == GROUPS[0] and i % 10 == 5:
                    to = group + "," + GROUPS[2]  # cross-posted into c
                articles.append(realservers.make_article(to, subject, "line %d\n.dot\n" % i))
        cls.inn.inject(articles)
        cls.server = {g: all_articles(cls.inn, g) for g in GROUPS}
        cls.crossposts = {realservers.header_of(a, "Message-ID")
                          for a in cls.server[GROUPS[2]].values()
                          if b"," in a.split(b"\nNewsgroups: ", 1)[1].split(b"\n")[0]}

    def kelpie(self, sb, *args):
        return sb.run("kelpie", "-m", *args, "nntp://127.0.0.1:%d" % self.inn.reader_port,
                      timeout=WAIT)

    def packet(self, sb, directory=None):
        directory = directory or sb.work
        out = {}
        for prefix, name, enc in read_areas(directory):
            if enc == "Bn":
                out.setdefault(name, []).extend(
                    read_framed(find_nocase(directory, prefix + ".MSG")))
        return out

    def stored_ids(self, packet):
        """The Message-IDs of a packet, each article checked byte for byte."""
        ids = []
        for g, arts in packet.items():
            by_id = {realservers.header_of(a, "Message-ID"): a for a in self.server[g].values()}
            for art in arts:
                mid = realservers.header_of(art, "Message-ID")
                self.assertEqual(art, by_id.get(mid), g)
                ids.append(mid)
        return ids

    def expected_ids(self):
        """The Message-IDs the first run must bring, each once: an article
        unread in some group it is in (a cross-post comes from whichever
        group reaches it first), the spam of kelpie.news.b killed."""
        marks = parse_newsrc(NEWSRC)
        ids = set()
        for g in GROUPS:
            for n, art in self.server[g].items():
                if n in marks[g] or (g == GROUPS[1] and b"\nSubject: spam" in art):
                    continue
                ids.add(realservers.header_of(art, "Message-ID"))
        return ids

    def test_every_strategy_fetches_exactly_the_unread_articles(self):
        want = self.expected_ids()
        for strategy in ("0", "1", "2"):
            for threads in ("1", "4", "20"):
                with self.subTest(strategy=strategy, threads=threads):
                    sb = sandbox(self)
                    sb.write("newsrc", crlf(NEWSRC), home=True)
                    sb.write("score", crlf(SCORE), home=True)
                    r = self.kelpie(sb, "-S", strategy, "-t", threads)
                    self.assertEqual(r.code, 0, r)
                    ids = []
                    for g, arts in self.packet(sb).items():
                        by_id = {realservers.header_of(a, "Message-ID"): a
                                 for a in self.server[g].values()}
                        for art in arts:
                            mid = realservers.header_of(art, "Message-ID")
                            self.assertEqual(art, by_id.get(mid), g)  # byte for byte
                            ids.append(mid)
                    # Only a cross-post may come twice: with groups read side
                    # by side both copies can be handed out before the
                    # first one's Xref marks the other.
                    twice = {m for m in ids if ids.count(m) > 1}
                    self.assertTrue(all(m in self.crossposts for m in twice), twice)
                    self.assertEqual(set(ids), want)
                    marks = parse_newsrc(sb.read("newsrc", home=True).decode("latin-1"))
                    for g in GROUPS:
                        # INN numbers without gaps: every number is marked.
                        self.assertEqual(marks[g], set(range(1, max(self.server[g]) + 1)), g)
                    self.assertIn("article killed in %s" % GROUPS[1], r.out)
                    again = self.kelpie(sb, "-S", strategy, "-t", threads)
                    self.assertEqual(again.code, 0, again)
                    self.assertIn("kelpie: 0 articles read\n", again.out)

    @unittest.skipUnless(can_mount_tmpfs(), "needs root and mount namespaces for a small tmpfs")
    def test_a_full_disk_ends_the_fetch_and_a_clean_run_brings_the_rest(self):
        want = self.expected_ids()
        for threads in ("1", "4", "20"):
            with self.subTest(threads=threads):
                sb = sandbox(self)
                sb.write("newsrc", crlf(NEWSRC), home=True)
                sb.write("score", crlf(SCORE), home=True)
                disk, saved = os.path.join(sb.path, "disk"), os.path.join(sb.path, "saved")
                os.mkdir(disk)
                os.mkdir(saved)
                script = ('mount -t tmpfs -o size=96k tmpfs "$1" || exit 99; cd "$1"; '
                          '"$2" -m -t "$3" "$4"; code=$?; cp -a . "$5"; exit $code')
                r = sb.run(shutil.which("unshare"), "-m", "sh", "-c", script, "sh", disk,
                           program("kelpie"), threads,
                           "nntp://127.0.0.1:%d" % self.inn.reader_port, saved, timeout=WAIT)
                self.assertNotEqual(r.code, 99, r)
                self.assertEqual(r.code, 1, r)
                self.assertIn("write article", r.err)
                first = self.stored_ids(self.packet(sb, saved))
                self.assertTrue(first)
                # A clean run into the same newsrc brings the rest: nothing
                # is lost, nothing but a cross-post comes twice.
                again = self.kelpie(sb, "-t", threads)
                self.assertEqual(again.code, 0, again)
                ids = first + self.stored_ids(self.packet(sb))
                twice = {m for m in ids if ids.count(m) > 1}
                self.assertTrue(all(m in self.crossposts for m in twice), twice)
                self.assertEqual(set(ids), want)

    def test_other_operations(self):
        sb = sandbox(self)
        sb.write("newsrc", crlf(NEWSRC), home=True)
        r = self.kelpie(sb, "-Q")
        self.assertEqual(r.code, 16, r)
        self.assertIn("kelpie:  250 unread articles in kelpie.news.c\n", r.out)
        r = self.kelpie(sb, "-c5")
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: catch up kelpie.news.c:  1-250\n", r.out)
        marks = parse_newsrc(sb.read("newsrc", home=True).decode("latin-1"))
        self.assertEqual(marks["kelpie.news.c"], set(range(1, 246)))
        r = self.kelpie(sb, "-u", "-a")
        self.assertEqual(r.code, 0, r)
        areas = {name: enc for _, name, enc in read_areas(sb.work)}
        self.assertEqual(areas["kelpie.news.c"], "ic")
        self.assertEqual(self.kelpie(sb, "-Q").code, 0)


if __name__ == "__main__":
    unittest.main()
