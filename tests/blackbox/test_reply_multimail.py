"""kelpie -s sends a reply packet that the offline reader multimail wrote:
an e-mail reply and a news follow-up, delivered to the raw-capture SMTP sink
and to INN. Such a packet has REPLIES types of two letters ("bn", "Bn"),
upper-case file names, and messages without Message-ID and without a final
line feed."""

import os
import unittest

import multimail
import realservers
from kelpietest import frame, read_framed, sandbox

GROUP = "kelpie.test"
NEWSREADER = b"X-Newsreader: Kelpie v1.2.9.29Beta [95/NT]"

RECEIVED_MAIL = (b"From: Alice Example <alice@kelpie.test>\nTo: Kelpie User <user@kelpie.test>\n"
                 b"Subject: First test mail\nDate: Mon, 21 Dec 2026 10:00:00 +0000\n"
                 b"Message-ID: <m1@kelpie.test>\n\nHello from the first mail.\n"
                 b".\nA line after a lone dot.\n")
RECEIVED_NEWS = (b"Path: news.localdomain!not-for-mail\nFrom: Carol <carol@kelpie.test>\n"
                 b"Newsgroups: %s\nSubject: News article one\n"
                 b"Date: Mon, 21 Dec 2026 12:00:00 +0000\n"
                 b"Message-ID: <n1@kelpie.test>\n\nArticle one body.\n" % GROUP.encode())


def smtp_bytes(message):
    """The message as the gateway stores it: CR LF lines, the X-Newsreader
    line before the empty line, ". " for a body line that is a lone "."."""
    head, _, body = message.partition(b"\n\n")
    lines = body.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return b"".join(ln + b"\r\n" for ln in head.split(b"\n") + [NEWSREADER, b""]) + \
        b"".join((b". " if ln == b"." else ln) + b"\r\n" for ln in lines)


class MultimailPacket(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        multimail.require()
        cls.sink = realservers.SmtpSink().start_for(cls)
        cls.inn = realservers.Inn().start_for(cls)

    def write_replies(self):
        """Has multimail answer the first mail by e-mail and follow up the
        first article; the reply packet lands in the sandbox's work folder."""
        received = os.path.join(self.sb.path, "received")
        os.mkdir(received)
        with open(os.path.join(received, "AREAS"), "wb") as f:
            f.write(b"0000001\tEmail\tbn\n0000002\t%s\tBn\n" % GROUP.encode())
        with open(os.path.join(received, "0000001.MSG"), "wb") as f:
            f.write(frame([RECEIVED_MAIL]))
        with open(os.path.join(received, "0000002.MSG"), "wb") as f:
            f.write(frame([RECEIVED_NEWS]))
        with multimail.Multimail(os.path.join(self.sb.path, "mm"), received,
                                 self.sb.work) as mm:
            mm.open_area(0)
            mm.open_letter()
            mm.reply_by_mail()
            mm.back_to_areas()
            mm.open_area(1)
            mm.open_letter()
            mm.follow_up()
            mm.quit()

    def setUp(self):
        self.sink.clear()
        self.sb = sandbox(self)

    def test_replies_reach_the_gateway_and_the_news_server(self):
        self.write_replies()
        self.assertEqual(self.sb.read("REPLIES"), b"R0000000\tmail\tbn\nR0000001\tnews\tBn\n")
        [mail] = read_framed(os.path.join(self.sb.work, "R0000000.MSG"))
        [follow_up] = read_framed(os.path.join(self.sb.work, "R0000001.MSG"))
        # What a real reader leaves: no Message-ID, no final line feed.
        for message in (mail, follow_up):
            self.assertNotIn(b"\nMessage-ID:", message)
            self.assertFalse(message.endswith(b"\n"), message)
        self.assertIn(b"\n> .\n", mail)  # the quoted lone dot

        r = self.sb.run("kelpie", "-s", "smtp://127.0.0.1:%d" % self.sink.port,
                        "nntp://127.0.0.1:%d" % self.inn.reader_port)
        self.assertEqual(r.code, 0, r)
        # (the connect workers' lines may come in between)
        for line in ("kelpie: mailing from user@kelpie.test\n",
                     "kelpie: mailing to alice@kelpie.test\n",
                     "kelpie: posting article to %s\n    posted to 127.0.0.1\n" % GROUP):
            self.assertIn(line, r.out)

        [got] = self.sink.messages()
        self.assertEqual((got["mail_from"], got["rcpt_tos"]),
                         ("user@kelpie.test", ["alice@kelpie.test"]))
        self.assertEqual(got["eml"], smtp_bytes(mail))

        posted = [self.inn.article(GROUP, n) for n in self.inn.numbers(GROUP)]
        posted = [a for a in posted
                  if realservers.header_of(a, "Subject") == "Re: News article one"]
        self.assertEqual(len(posted), 1, posted)
        art = posted[0]
        self.assertEqual(realservers.header_of(art, "References"), "<n1@kelpie.test>")
        self.assertIsNotNone(realservers.header_of(art, "Message-ID"))  # given by INN
        self.assertIn(NEWSREADER + b"\n", art)
        self.assertTrue(art.endswith(follow_up.partition(b"\n\n")[2] + b"\n"), art)

        left = [f for f in self.sb.files() if f not in ("AREAS",)]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
