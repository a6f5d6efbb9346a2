"""kelpie -s against real servers on loopback: the raw-capture SMTP sink
(aiosmtpd) and INN (POST on the reader port, IHAVE on the peer port). The
packet is what an offline reader writes: REPLIES with two-letter types,
length-framed messages, articles without Message-ID or final line feed."""

import unittest

import realservers
from kelpietest import frame, sandbox
from test_reply_scripted import batch

GROUP = "kelpie.test"

MAIL_FOLDED = (b"From: Kelpie User <user@kelpie.test>\r\n"
               b"To: alice@example.org,\r\n\tbob@example.org\r\n"
               b"Subject: folded\r\n\r\nfirst\r\n.\r\nend\r\n")
MAIL_PLAIN = (b"From: user@kelpie.test\nTo: carol@example.org\nCc: dave@example.org\n"
              b"Subject: plain\n\nno final line feed")
MAIL_BATCH = b"From: user@kelpie.test\nTo: erin@example.org\nSubject: batch\n\nbatch\n"
# Lines that need stuffing, the last a lone dot without line feed.
DOTS = b".\n..\n.x\n."
MAIL_DOTS_BCC = (b"From: user@kelpie.test\nTo: alice@example.org\n"
                 b"Bcc: hidden@example.org,\n\tsecret@example.org\n"
                 b"Subject: dots\nbcc: late@example.org\n\n" + DOTS)


def news(subject, mid=None, crlf=False, final_lf=True, path=False):
    text = b"From: user@kelpie.test\nNewsgroups: %s\nSubject: %s\n" % (
        GROUP.encode(), subject.encode())
    if mid:
        text += b"Message-ID: %s\n" % mid.encode()
    if path:
        text += b"Path: kelpie.test!not-for-mail\nDate: Mon, 21 Dec 2026 23:41:55 GMT\n"
    text += b"\nbody of %s" % subject.encode() + (b"\n" if final_lf else b"")
    return text.replace(b"\n", b"\r\n") if crlf else text


class RealServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = realservers.SmtpSink().start_for(cls)
        cls.inn = realservers.Inn().start_for(cls)

    def setUp(self):
        self.sink.clear()
        self.sb = sandbox(self)

    def bodies(self):
        out = {}
        for n in self.inn.numbers(GROUP):
            a = self.inn.article(GROUP, n)
            out[realservers.header_of(a, "Subject")] = a
        return out

    def test_mail_and_posted_news(self):
        self.sb.write("REPLIES", "MAIL\tmail\tbn\nBATCH\tmail\tu\nNEWS\tnews\tBn\n"
                                 "UNEWS\tnews\tu\n")
        self.sb.write("MAIL.MSG", frame([MAIL_FOLDED, MAIL_PLAIN]))
        self.sb.write("BATCH.MSG", batch([MAIL_BATCH], b"rmail"))
        self.sb.write("NEWS.MSG", frame([news("post one", crlf=True),
                                         news("post two", final_lf=False)]))
        self.sb.write("UNEWS.MSG", batch([news("post three", mid="<p3@kelpie.test>")]))
        r = self.sb.run("kelpie", "-s", "smtp://127.0.0.1:%d" % self.sink.port,
                        "nntp://127.0.0.1:%d" % self.inn.reader_port)
        self.assertEqual(r.code, 0, r)
        got = self.sink.messages()
        self.assertEqual([(m["mail_from"], m["rcpt_tos"]) for m in got],
                         [("user@kelpie.test", ["alice@example.org", "bob@example.org"]),
                          ("user@kelpie.test", ["carol@example.org", "dave@example.org"]),
                          ("user@kelpie.test", ["erin@example.org"])])
        nr = b"X-Newsreader: Kelpie v1.2.9.29Beta [95/NT]\r\n"
        self.assertEqual(got[0]["eml"],
                         b"From: Kelpie User <user@kelpie.test>\r\nTo: alice@example.org,\r\n"
                         b"\tbob@example.org\r\nSubject: folded\r\n" + nr +
                         b"\r\nfirst\r\n.\r\nend\r\n")
        self.assertTrue(got[1]["eml"].endswith(b"\r\n\r\nno final line feed\r\n"))
        self.assertTrue(got[2]["eml"].endswith(b"\r\n\r\nbatch\r\n"))
        arts = self.bodies()
        for subject in ("post one", "post two", "post three"):
            self.assertIn(subject, arts)
            self.assertTrue(arts[subject].endswith(b"\n\nbody of %s\n" % subject.encode()),
                            arts[subject])
        self.assertIn(b"X-Newsreader: Kelpie", arts["post one"])
        self.assertEqual(realservers.header_of(arts["post three"], "Message-ID"),
                         "<p3@kelpie.test>")
        self.assertEqual([f for f in self.sb.files() if f != "AREAS"], [])

    def test_dots_arrive_unchanged_and_blind_copies_unseen(self):
        self.sb.write("REPLIES", "MAIL\tmail\tbn\nNEWS\tnews\tB\n")
        self.sb.write("MAIL.MSG", frame([MAIL_DOTS_BCC]))
        self.sb.write("NEWS.MSG", frame([news("dots posted").replace(
            b"body of dots posted\n", DOTS)]))
        r = self.sb.run("kelpie", "-s", "smtp://127.0.0.1:%d" % self.sink.port,
                        "nntp://127.0.0.1:%d" % self.inn.reader_port)
        self.assertEqual(r.code, 0, r)
        got = self.sink.messages()
        self.assertEqual(len(got), 1)
        # Every recipient gets the mail; nobody sees the blind copies.
        self.assertEqual(got[0]["rcpt_tos"], ["alice@example.org", "hidden@example.org",
                                              "secret@example.org", "late@example.org"])
        self.assertEqual(got[0]["eml"],
                         b"From: user@kelpie.test\r\nTo: alice@example.org\r\n"
                         b"Subject: dots\r\nX-Newsreader: Kelpie v1.2.9.29Beta [95/NT]\r\n"
                         b"\r\n.\r\n..\r\n.x\r\n.\r\n")
        art = self.bodies()["dots posted"]
        self.assertTrue(art.endswith(b"\n\n.\n..\n.x\n.\n"), art)
        # And pushed with IHAVE on the peer port.
        self.sb.write("REPLIES", "NEWS\tnews\tB\n")
        self.sb.write("NEWS.MSG", frame([news("dots pushed", mid="<dots1@kelpie.test>",
                                              path=True).replace(
            b"body of dots pushed\n", DOTS)]))
        r = self.sb.run("kelpie", "-s", "-S", "0",
                        "nntp://127.0.0.1:%d" % self.inn.peer_port)
        self.assertEqual(r.code, 0, r)
        art = self.inn.article_by_id("<dots1@kelpie.test>")
        self.assertTrue(art.endswith(b"\n\n.\n..\n.x\n.\n"), art)

    def test_mail_under_the_pipelining_option(self):
        # aiosmtpd lists no PIPELINING: after EHLO the dialogue goes in turn,
        # and the mails arrive as without -P.
        self.sb.write("REPLIES", "MAIL\tmail\tbn\n")
        self.sb.write("MAIL.MSG", frame([MAIL_FOLDED, MAIL_PLAIN, MAIL_DOTS_BCC]))
        r = self.sb.run("kelpie", "-s", "-P", "smtp://127.0.0.1:%d" % self.sink.port)
        self.assertEqual(r.code, 0, r)
        got = self.sink.messages()
        self.assertEqual([m["rcpt_tos"] for m in got],
                         [["alice@example.org", "bob@example.org"],
                          ["carol@example.org", "dave@example.org"],
                          ["alice@example.org", "hidden@example.org",
                           "secret@example.org", "late@example.org"]])
        self.assertTrue(got[0]["eml"].endswith(b"\r\n\r\nfirst\r\n.\r\nend\r\n"))
        self.assertTrue(got[2]["eml"].endswith(b"\r\n\r\n.\r\n..\r\n.x\r\n.\r\n"))
        self.assertNotIn(b"hidden", got[2]["eml"])
        self.assertEqual([f for f in self.sb.files() if f != "AREAS"], [])

    def test_groups_and_headers_that_end_with_their_message(self):
        # A group's members get their RCPT and its name none; a last header
        # line without its line feed ends with its message.
        group = (b"From: user@kelpie.test\nTo: undisclosed-recipients:;\n"
                 b"Bcc: Friends: fay@example.org, gus@example.org;\nSubject: group\n\nhi\n")
        cut = b"From: user@kelpie.test\nSubject: cut\nTo: hal@example.org"
        after = b"From: ida@kelpie.test\nTo: joe@example.org\nSubject: after\n\nbye\n"
        self.sb.write("REPLIES", "MAIL\tmail\tb\nBATCH\tmail\tu\n")
        self.sb.write("MAIL.MSG", frame([group, cut, after]))
        self.sb.write("BATCH.MSG", batch([cut, after], b"rmail"))
        r = self.sb.run("kelpie", "-s", "smtp://127.0.0.1:%d" % self.sink.port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([(m["mail_from"], m["rcpt_tos"]) for m in self.sink.messages()],
                         [("user@kelpie.test", ["fay@example.org", "gus@example.org"]),
                          ("user@kelpie.test", ["hal@example.org"]),
                          ("ida@kelpie.test", ["joe@example.org"]),
                          ("user@kelpie.test", ["hal@example.org"]),
                          ("ida@kelpie.test", ["joe@example.org"])])
        self.assertEqual([f for f in self.sb.files() if f != "AREAS"], [])

    def test_article_header_ends_with_its_article(self):
        # The Message-ID line is the article's last, without a line feed:
        # IHAVE names the article's own id, not one run on into the next, so
        # INN takes the article in and refuses it only for what it lacks.
        cut = news("cut", path=True).split(b"\n\n")[0] + b"\nMessage-ID: <cut1@kelpie.test>"
        after = news("after", mid="<after1@kelpie.test>", path=True)
        self.sb.write("REPLIES", "NEWS\tnews\tu\n")
        self.sb.write("NEWS.MSG", batch([cut, after]))
        r = self.sb.run("kelpie", "-s", "-S", "0",
                        "nntp://127.0.0.1:%d" % self.inn.peer_port)
        self.assertEqual(r.code, 1, r)
        self.assertIn("    cannot push article to 127.0.0.1:\n\t.:  437 No body\n", r.out)
        self.assertIsNotNone(self.inn.article_by_id("<after1@kelpie.test>"))

    def test_ihave_on_the_peer_port(self):
        self.sb.write("REPLIES", "NEWS\tnews\tB\n")
        self.sb.write("NEWS.MSG", frame([news("pushed", mid="<push1@kelpie.test>", path=True),
                                         news("unwanted", mid="<push1@kelpie.test>",
                                              path=True)]))
        r = self.sb.run("kelpie", "-s", "-S", "0",
                        "nntp://127.0.0.1:%d" % self.inn.peer_port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out.count("    pushed to 127.0.0.1\n"), 2, r)  # 435: a duplicate
        art = self.inn.article_by_id("<push1@kelpie.test>")
        self.assertIsNotNone(art)
        self.assertIn(b"Subject: pushed\n", art)
        self.assertEqual([f for f in self.sb.files() if f != "AREAS"], [])

    def test_duplicate_post_counts_as_posted(self):
        # INN's reader server refuses a repeated Message-ID with
        # "441 435 Duplicate": the article is there, so the reply is done.
        self.sb.write("REPLIES", "NEWS\tnews\tB\n")
        twice = news("posted twice", mid="<dup1@kelpie.test>")
        self.sb.write("NEWS.MSG", frame([twice, twice]))
        r = self.sb.run("kelpie", "-s", "nntp://127.0.0.1:%d" % self.inn.reader_port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out.count("    posted to 127.0.0.1\n"), 2, r)
        subjects = [realservers.header_of(self.inn.article(GROUP, n), "Subject")
                    for n in self.inn.numbers(GROUP)]
        self.assertEqual(subjects.count("posted twice"), 1)
        self.assertEqual([f for f in self.sb.files() if f != "AREAS"], [])

    def test_refused_article_stays(self):
        self.sb.write("REPLIES", "NEWS\tnews\tB\n")
        self.sb.write("NEWS.MSG", frame([news("no from").replace(b"From: user@kelpie.test\n",
                                                                 b"")]))
        r = self.sb.run("kelpie", "-s", "nntp://127.0.0.1:%d" % self.inn.reader_port)
        self.assertEqual(r.code, 1, r)
        self.assertIn("POST:  article not accepted by server; not posted\n\t(441 ", r.out)
        self.assertIn("NEWS.MSG", self.sb.files())
        self.assertIn("REPLIES", self.sb.files())


if __name__ == "__main__":
    unittest.main()
