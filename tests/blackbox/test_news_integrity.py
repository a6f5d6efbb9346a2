"""News reception on a bad day, with the same checks as mail: article
bytes stored as the server sent them, a drop whose last bytes are "." is
no end of article, a full disk; after each, the packet parses whole and the
newsrc marks exactly the articles that are whole in the packet."""

import os
import shutil
import unittest

from kelpietest import can_mount_tmpfs, crlf, newly_marked_whole, packet_messages, program, sandbox
from scripted import NntpNewsServer, ScriptedServer

GROUP = "kelpie.a"
NEWSRC = "kelpie.a: 0\n"


def article(n, body=b"body\n"):
    return (b"From: t%d@x.test\nSubject: article %d\nMessage-ID: <a.%d@x.test>\n\n"
            % (n, n, n)) + body


def number_of_id(arts):
    return {(GROUP, "<a.%d@x.test>" % n): n for n in range(1, len(arts) + 1)}


class DroppingNews(NntpNewsServer):
    """Serves every article, but article `cut` ends the connection with
    `tail` as its last bytes (no line end), on its first request only."""

    def __init__(self, groups, cut, tail):
        super().__init__(groups)
        self.cut, self.tail, self.done = cut, tail, False

    def _article(self, conn, word, arg, state, arts):
        if arg == str(self.cut) and not self.done:
            self.done = True
            conn.send("220 %s <a.%s@x.test> article" % (arg, arg))
            conn.send_raw(b"Subject: cut\r\n\r\nline one\r\n" + self.tail)
            conn.drop()
        super()._article(conn, word, arg, state, arts)


class NewsIntegrityTest(unittest.TestCase):
    def kelpie(self, sb, server, *options):
        return sb.run("kelpie", "-m", *options, "nntp://127.0.0.1:%d" % server.port,
                      timeout=60)

    def test_articles_are_stored_as_the_server_sent_them(self):
        arts = [article(1, b"<p>" + b"x" * (1 << 20) + b"</p>\n"),
                article(2, b"nul\x00here\nlone\rcr\n." + b"." * 6000 + b"\n"),
                article(3)]
        sb = sandbox(self)
        sb.write("newsrc", crlf(NEWSRC), home=True)
        with ScriptedServer(NntpNewsServer({GROUP: arts}).handler) as server:
            r = self.kelpie(sb, server, "-t", "2")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sorted(packet_messages(sb.work, GROUP)), sorted(arts))

    def test_a_dot_before_the_drop_leaves_the_article_unread(self):
        for tail in (b".", b"half a li"):
            with self.subTest(tail=tail):
                arts = [article(n) for n in range(1, 7)]
                sb = sandbox(self)
                sb.write("newsrc", crlf(NEWSRC), home=True)
                news = DroppingNews({GROUP: arts}, cut=3, tail=tail)
                with ScriptedServer(news.handler) as server:
                    r = self.kelpie(sb, server, "-t", "1")
                # The only connection broke: the rest is left unfetched.
                self.assertEqual(r.code, 1, r)
                after = sb.read("newsrc", home=True).decode("latin-1")
                marked, whole = newly_marked_whole(NEWSRC, after, sb.work, number_of_id(arts))
                self.assertEqual(marked, whole)
                self.assertNotIn((GROUP, 3), whole)
                self.assertTrue(all(m in arts for m in packet_messages(sb.work, GROUP)))


@unittest.skipUnless(can_mount_tmpfs(), "needs root and mount namespaces for a small tmpfs")
class NewsFullDiskTest(unittest.TestCase):
    def test_a_full_disk_marks_exactly_the_articles_in_the_packet(self):
        arts = [article(n, b"y" * 300000 + b"\n") for n in range(1, 11)]
        sb = sandbox(self)
        sb.write("newsrc", crlf(NEWSRC), home=True)
        disk, saved = os.path.join(sb.path, "disk"), os.path.join(sb.path, "saved")
        os.mkdir(disk)
        os.mkdir(saved)
        script = ('mount -t tmpfs -o size=1m tmpfs "$1" || exit 99; cd "$1"; '
                  '"$2" -m -t 2 "$3"; code=$?; cp -a . "$4"; exit $code')
        with ScriptedServer(NntpNewsServer({GROUP: arts}).handler) as server:
            r = sb.run(shutil.which("unshare"), "-m", "sh", "-c", script, "sh", disk, program("kelpie"),
                       "nntp://127.0.0.1:%d" % server.port, saved)
        self.assertNotEqual(r.code, 99, r)
        # The first write that fails ends the fetch (the other worker's
        # article may fail too), and the run says it failed.
        self.assertEqual(r.code, 1, r)
        self.assertIn("write article", r.err)
        self.assertLessEqual(r.err.count("write article"), 2, r.err)
        after = sb.read("newsrc", home=True).decode("latin-1")
        marked, whole = newly_marked_whole(NEWSRC, after, saved, number_of_id(arts))
        self.assertEqual(marked, whole)
        self.assertTrue(0 < len(whole) < len(arts), whole)
        # A clean run into the same newsrc brings exactly the rest.
        rest = sandbox(self)
        rest.write("newsrc", sb.read("newsrc", home=True), home=True)
        with ScriptedServer(NntpNewsServer({GROUP: arts}).handler) as server:
            again = rest.run("kelpie", "-m", "-t", "2", "nntp://127.0.0.1:%d" % server.port,
                             timeout=60)
        self.assertEqual(again.code, 0, again)
        self.assertEqual(sorted(packet_messages(rest.work, GROUP) + packet_messages(saved, GROUP)),
                         sorted(arts))

    def test_a_newsrc_that_cannot_be_written_fails_the_run_and_stays(self):
        arts = [article(n) for n in range(1, 6)]
        sb = sandbox(self)
        disk = os.path.join(sb.path, "disk")
        os.mkdir(disk)
        # The newsrc on a tmpfs that is full: its replacement cannot be
        # written.
        script = ('mount -t tmpfs -o size=8k tmpfs "$1" || exit 99; printf "%s" "$2" > "$1/newsrc"; '
                  'dd if=/dev/zero of="$1/fill" bs=4k count=4 2>/dev/null; '
                  '"$3" -m -t 2 -N "$1/newsrc" "$4"; code=$?; cp "$1/newsrc" newsrc.after; '
                  'exit $code')
        with ScriptedServer(NntpNewsServer({GROUP: arts}).handler) as server:
            r = sb.run(shutil.which("unshare"), "-m", "sh", "-c", script, "sh", disk,
                       crlf(NEWSRC), program("kelpie"), "nntp://127.0.0.1:%d" % server.port)
        self.assertNotEqual(r.code, 99, r)
        self.assertEqual(r.code, 1, r)
        self.assertRegex(r.out, r"kelpie: cannot write \S*newsrc: No space left on device; "
                                r"the articles of this run will come again\n")
        self.assertEqual(sb.read("newsrc.after").decode("latin-1"), crlf(NEWSRC))
        self.assertEqual(sorted(packet_messages(sb.work, GROUP)), sorted(arts))
