"""kelpie -s against a private Postfix on loopback (root only): body lines
of dots arrive byte for byte, blind copies reach their recipients unseen, a
refused recipient ends its transaction with RSET on the same connection,
and what the gateway accepted never goes out again."""

import re
import time
import unittest

import realservers
from kelpietest import frame, sandbox

DOTS = (b"From: Kelpie User <user@kelpie.test>\nTo: amy@example.org\n"
        b"Bcc: Hidden Hal <hal@example.org>,\n\tivy@example.org\nSubject: dots\n\n"
        b".\n..\n.x\nmiddle\n.")
REFUSED = b"From: user@kelpie.test\nTo: nobody@example.org\nSubject: refused\n\nno\n"
LAST = b"From: user@kelpie.test\nTo: cat@example.org\nSubject: last\n\nend\n"


def body(message):
    return message.replace(b"\r\n", b"\n").split(b"\n\n", 1)[1]


def header(message, name):
    head = message.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0]
    return [ln for ln in head.split(b"\n") if ln.lower().startswith(name.lower() + b":")]


class PostfixGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = realservers.Postfix(refused=["nobody@example.org"]).start_for(cls)

    def setUp(self):
        self.postfix.clear()
        self.sb = sandbox(self)

    def sessions(self, count, hello="helo"):
        """The summary lines of the SMTP sessions that said HELO (or hello)
        (Postfix logs them through postlogd, a little later), once count are
        there or after a bounded wait."""
        found = []
        for _ in range(200):
            with open(self.postfix._path("log", "postfix.log"), "rb") as f:
                found = re.findall(r"disconnect from localhost\S* %s=1.*" % hello,
                                   f.read().decode("latin-1"))
            if len(found) >= count:
                break
            time.sleep(0.05)
        return found

    def test_dots_blind_copies_and_a_refused_recipient(self):
        self.dots_blind_copies_and_a_refused_recipient()

    def test_the_same_pipelined(self):
        # Postfix lists PIPELINING: with -P the groups go out in flight.
        self.dots_blind_copies_and_a_refused_recipient("-P", hello="ehlo")

    def dots_blind_copies_and_a_refused_recipient(self, *options, hello="helo"):
        self.sb.write("REPLIES", "MAIL\tmail\tb\n")
        self.sb.write("MAIL.MSG", frame([DOTS, REFUSED, LAST]))
        url = "smtp://127.0.0.1:%d" % self.postfix.port
        r = self.sb.run("kelpie", "-s", *options, url)
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: recipient nobody@example.org rejected\n", r.out)
        got = self.postfix.wait_messages(4)
        by_rcpt = {header(m, b"Delivered-To")[0].split(b" ", 1)[1]: m for m in got}
        self.assertEqual(sorted(by_rcpt), [b"amy@example.org", b"cat@example.org",
                                           b"hal@example.org", b"ivy@example.org"])
        for rcpt in (b"amy@example.org", b"hal@example.org", b"ivy@example.org"):
            m = by_rcpt[rcpt]
            self.assertEqual(body(m), b".\n..\n.x\nmiddle\n.\n")
            self.assertEqual(header(m, b"Bcc"), [])
            self.assertNotIn(b"ivy@example.org", m.split(b"\n\n", 1)[0].replace(
                b"Delivered-To: ivy@example.org", b"").replace(
                b"X-Original-To: ivy@example.org", b"").replace(
                b"for <ivy@example.org>", b""))
        # The refused mail ended with RSET, and the last mail went on the
        # same connection.
        sessions = self.sessions(1, hello)
        self.assertEqual(len(sessions), 1, sessions)
        self.assertIn(" rset=1 ", sessions[0])
        self.assertEqual(self.sb.read("REPLIES"), b"MAIL\tmail\tb\n")

        # The next run offers only the refused mail again.
        r = self.sb.run("kelpie", "-s", *options, url)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out.count("kelpie: mailing from "), 1, r)
        self.assertIn("kelpie: mailing to nobody@example.org\n", r.out)
        sessions = self.sessions(2, hello)
        self.assertEqual(len(sessions), 2, sessions)
        # Nothing was taken in (a pipelined DATA was sent and refused).
        self.assertNotRegex(sessions[1], r" data=[1-9]")
        with open(self.postfix._path("log", "postfix.log"), "rb") as f:
            self.assertNotIn(b"improper command pipelining", f.read())
        self.assertEqual(len(self.postfix.messages()), 4)


if __name__ == "__main__":
    unittest.main()
