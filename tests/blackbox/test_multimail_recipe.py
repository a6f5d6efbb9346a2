"""The multimail recipe of kelpie-files(5), followed word for word in a
fresh home directory: the page's commands run as they stand (only the
example URLs become the test's servers), mm runs as a new user starts it,
with the .mmailrc it writes itself, driven through tmux. Mail comes from a
real Dovecot, news from a real INN; the replies go to an SMTP sink and back
to INN. Twice, so that a second round shows that the replies of the first
are not sent again."""

import os
import re
import subprocess
import time
import unittest
import zipfile

import multimail
import realservers
from kelpietest import bin_dir, crlf, program_env, sandbox

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "..", "..", "man", "kelpie-files.5")
EDITOR = os.path.join(multimail.SCRIPTS, "editor.sh")
GROUP = "kelpie.mm"
WAIT = 60  # seconds for one block of the recipe


def recipe_blocks():
    """The command blocks (.nf to .fi) of the page's MULTIMAIL section, as
    the page shows them."""
    with open(PAGE, encoding="latin-1") as f:
        text = f.read()
    section = text.split("\n.SH MULTIMAIL\n", 1)[1].split("\n.SH ", 1)[0]
    blocks = [b.replace("\\-", "-")
              for b in re.findall(r"^\.nf\n(.*?)^\.fi$", section, re.M | re.S)]
    for b in blocks:
        if "\\" in b:
            raise AssertionError("a groff escape this test does not know: %r" % b)
    return blocks


class NewUserMultimail(multimail.Multimail):
    """mm started as a new user starts it: plain `mm`, with the .mmailrc it
    writes itself (the editor it records is EDITOR's)."""

    def __init__(self, home):
        super().__init__(home, home, home)  # packet and reply directory: mm's own

    def start(self):
        env = " ".join("%s=%s" % kv for kv in (
            ("HOME", self.home), ("TERM", "screen"), ("EDITOR", EDITOR),
            ("ESCDELAY", "25")))  # curses waits a second after Escape by default
        self._tmux("new-session", "-d", "-s", "mm", "-x", "100", "-y", "30",
                   "env %s mm; echo MM-EXIT=$?; sleep 30" % env)
        deadline = time.monotonic() + multimail.WAIT
        while time.monotonic() < deadline:
            screen = self.screen()
            if "Edit .mmailrc now? (y/n)" in screen and "(y/n) n" not in screen:
                self.keys("n", "Enter")
            if "Enter: select packet" in screen:
                return
            time.sleep(0.1)
        raise AssertionError("mm showed no packet list:\n" + self.screen())

    def open_packet(self, name):
        """From the packet list: the packet's areas."""
        rows = [ln for ln in self.screen().splitlines() if "<..>" in ln or ".zip" in ln]
        index = [i for i, ln in enumerate(rows) if name in ln]
        if not index:
            raise AssertionError("mm does not list %s:\n%s" % (name, self.screen()))
        self.keys("Home")  # the first row
        self.wait_quiet(0.2)
        for _ in range(index[0]):
            self.keys("Down")
            self.wait_quiet(0.2)
        self.keys("Enter")
        self.wait_for("Area#")
        self.wait_quiet()

    def reply(self, reply_packet, count):
        """From a letter: "R", the letter's own area, the header as mm
        offers it, the editor, no tagline; returns when the reply packet
        holds `count` replies."""
        self.keys("R")
        self.wait_quiet(0.8)
        if "Reply goes to area" in self.screen():
            self.keys("Enter")  # the highlighted one: the letter's area
            self.wait_quiet(0.5)
        self.wait_for("From: %s <%s>" % (multimail.USER_NAME, multimail.USER_ADDRESS))
        self.keys("Enter")  # the editor runs; it sleeps a second
        self.wait_for("don't apply tagline")
        self.keys("q")
        deadline = time.monotonic() + multimail.WAIT
        while replies_in(reply_packet) < count:
            if time.monotonic() > deadline:
                raise AssertionError("mm saved no reply:\n" + self.screen())
            time.sleep(0.1)
        self.wait_quiet()


def replies_in(reply_packet):
    """How many reply message files the zip holds (0 while it is absent or
    being written)."""
    try:
        with zipfile.ZipFile(reply_packet) as z:
            return len([n for n in z.namelist() if n.upper().endswith(".MSG")])
    except (OSError, zipfile.BadZipFile):
        return 0


class MultimailRecipeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        multimail.require()
        cls.pop = realservers.Dovecot(apop=True).start_for(cls)
        cls.inn = realservers.Inn(groups=(GROUP,)).start_for(cls)
        cls.sink = realservers.SmtpSink().start_for(cls)

    def setUp(self):
        self.sb = sandbox(self)
        self.home = self.sb.home
        self.receive, self.send = recipe_blocks()

    def shell(self, block):
        """Runs one block of the recipe as the page has it, in the home
        directory, with the example URLs pointing at the test's servers."""
        for example, real in (
                ("pop3://jo:secret@mail.example.org",
                 "pop3://%s:%s@127.0.0.1:%d" % (realservers.USER, realservers.PASSWORD,
                                                self.pop.port)),
                ("nntp://news.example.org", "nntp://127.0.0.1:%d" % self.inn.reader_port),
                ("smtp://mail.example.org", "smtp://127.0.0.1:%d" % self.sink.port)):
            block = block.replace(example, real)
        self.assertNotIn("example.org", block)
        env = program_env(self.home, {"PATH": bin_dir() + ":/usr/bin:/bin"})
        r = subprocess.run(["sh", "-c", block], cwd=self.home, env=env, capture_output=True,
                           timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, "%s\n%s\n%s" % (block, r.stdout.decode("latin-1"),
                                                           r.stderr.decode("latin-1")))
        return r.stdout.decode("latin-1")

    def mmail(self, *parts):
        return os.path.join(self.home, "mmail", *parts)

    def first_start(self):
        """mm writes its .mmailrc; the user gives name and address there."""
        with NewUserMultimail(self.home) as mm:
            mm.quit()
        path = os.path.join(self.home, ".mmailrc")
        with open(path) as f:
            rc = f.read()
        for key, value in (("UserName", multimail.USER_NAME),
                           ("InetAddr", multimail.USER_ADDRESS)):
            rc, n = re.subn(r"(?m)^%s:.*$" % key, "%s: %s" % (key, value), rc)
            self.assertEqual(n, 1, rc)
        with open(path, "w") as f:
            f.write(rc)

    def received_packet(self, before):
        """Runs the receive block; returns the name of the one new packet."""
        self.shell(self.receive)
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "soup"))), [])
        packets = sorted(set(os.listdir(self.mmail("down"))) - set(before))
        self.assertEqual(len(packets), 1, packets)
        self.assertRegex(packets[0], r"^\d{8}\.zip$")
        with zipfile.ZipFile(self.mmail("down", packets[0])) as z:
            self.assertEqual(sorted(z.namelist()), ["0000001.MSG", "0000002.MSG", "AREAS"])
            self.assertEqual(z.read("AREAS"),
                             b"0000001\tEmail\tbn\n0000002\t%s\tBn\n" % GROUP.encode())
        return packets[0]

    def answer(self, packet, areas):
        """Opens the packet in mm and replies to the first letter of each
        area in `areas` (by name); returns the reply packet's path."""
        reply_packet = self.mmail("up", packet.split(".")[0][:8] + ".rep")
        with NewUserMultimail(self.home) as mm:
            mm.open_packet(packet)
            names = [name for name, _, _ in mm.areas()]
            self.assertTrue(set(areas) <= set(names), mm.screen())
            for count, area in enumerate(areas, 1):
                mm.open_area(names.index(area))
                mm.open_letter()
                mm.reply(reply_packet, count)
                mm.back_to_areas()
            mm.quit()
        return reply_packet

    def posted_replies(self):
        return [a for a in (self.inn.article(GROUP, n) for n in self.inn.numbers(GROUP))
                if (realservers.header_of(a, "Subject") or "").startswith("Re: ")]

    def test_recipe_word_for_word_twice(self):
        self.sink.clear()
        self.first_start()
        self.sb.write("newsrc", crlf("%s: 0\n" % GROUP), home=True)

        # Round one: a mail and an article, answered by mail and by a follow-up.
        self.pop.inject([b"From: Alice <alice@kelpie.test>\nTo: user@kelpie.test\n"
                         b"Subject: round one\nMessage-ID: <r1@kelpie.test>\n\nHello.\n"])
        self.inn.inject([realservers.make_article(GROUP, "news one", "Article one.\n")])
        first = self.received_packet([])
        reply_packet = self.answer(first, ["Email", GROUP])
        self.assertEqual(replies_in(reply_packet), 2)
        self.shell(self.send)
        self.assertFalse(os.path.exists(reply_packet))
        self.assertEqual(os.listdir(os.path.join(self.home, "soup")), [])
        [mail] = self.sink.messages()
        self.assertEqual((mail["mail_from"], mail["rcpt_tos"]),
                         (multimail.USER_ADDRESS, ["alice@kelpie.test"]))
        self.assertIn(b"Subject: Re: round one\r\n", mail["eml"])
        self.assertEqual([realservers.header_of(a, "Subject") for a in self.posted_replies()],
                         ["Re: news one"])

        # Round two: one more mail, answered; only that reply goes out.
        self.pop.inject([b"From: Bob <bob@kelpie.test>\nTo: user@kelpie.test\n"
                         b"Subject: round two\nMessage-ID: <r2@kelpie.test>\n\nHi.\n"])
        self.inn.inject([realservers.make_article(GROUP, "news two", "Article two.\n")])
        second = self.received_packet([first])
        reply_packet = self.answer(second, ["Email"])
        self.assertEqual(replies_in(reply_packet), 1)
        self.shell(self.send)
        self.assertFalse(os.path.exists(reply_packet))
        self.assertEqual(os.listdir(os.path.join(self.home, "soup")), [])
        self.assertEqual([(m["rcpt_tos"], m["eml"].count(b"Subject: Re: round"))
                          for m in self.sink.messages()],
                         [(["alice@kelpie.test"], 1), (["bob@kelpie.test"], 1)])
        self.assertEqual(len(self.posted_replies()), 1)


if __name__ == "__main__":
    unittest.main()
