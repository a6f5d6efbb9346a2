"""Black-box tests of kelpie's mail reception against a real Dovecot POP3
server on 127.0.0.1, started by the test run in a private directory: a
mailbox of a few hundred messages of mixed sizes (long lines, lines that
begin with "." or "From ", an empty message, 8-bit bytes) comes into the
packet exactly and is gone from the server afterwards; with -r it stays;
APOP and USER/PASS both log in; -D and the query mode work against it."""

import collections
import os
import random
import re
import unittest

import realservers
from kelpietest import (can_mount_tmpfs, whole_frames, find_nocase, full_disk_then_room, mail_area,
                        packet_messages, read_areas, sandbox, wait_for)

PROGRESS = re.compile(r"\(\d{5}k\)\x08{8}")
# A message line keeps at most this many characters (as sent, before a
# stuffed dot is removed); the rest of the line is lost.
MAX_LINE_CHARS = 5118
WORDS = b"lorem ipsum dolor sit amet kelpie packet mail pop3 apop retr dele quit".split()


def make_mailbox(count, seed=7):
    """count messages with LF line ends and mixed sizes; every 29th one from
    the fourth on is one of the awkward cases (all of them from 300 on)."""
    rnd = random.Random(seed)
    high = bytes(range(0x80, 0x100))
    specials = [
        b"",                                                # empty message
        b"Subject: long line\n\n" + b"x" * 6000 + b"\nafter\n",
        b"Subject: at the cut\n\n" + b"y" * MAX_LINE_CHARS + b"\n" + b"z" * (MAX_LINE_CHARS + 1) + b"\n",
        b"Subject: long dot line\n\n." + b"d" * 5999 + b"\n",
        b"Subject: dots\n\n.\n..\n...\n.x\n . \nend\n",
        b"From sender@x Tue Dec 22 00:00:00 2026\nSubject: mbox\n\nFrom here\n>From there\n",
        b"Subject: 8bit\nContent-Type: text/plain; charset=ISO-8859-1\n\n" + high + b"\n",
        b"Subject: no final line end\n\nlast line",
        b"Subject: headers only\n",
        b"\n\nbody without header\n",
    ]
    messages = []
    for i in range(count):
        if i % 29 == 3 and specials:
            messages.append(specials.pop(0))
            continue
        size = rnd.choice((40, 300, 1500, 4000, 9000, 30000, 90000))
        head = (b"From: Sender %d <s%d@kelpie.test>\nTo: kelpie@localhost\n"
                b"Subject: fixture %d\nMessage-ID: <m%d@kelpie.test>\n\n" % (i, i, i, i))
        body = bytearray()
        while len(head) + len(body) < size:
            line = b" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 14)))
            if rnd.random() < 0.05:
                line = b"." + line
            body += line + b"\n"
        messages.append(head + bytes(body))
    return messages


def expected_in_packet(message):
    """The bytes kelpie stores for a message Dovecot serves: the message
    itself, every line whole, with LF line ends. Dovecot ends a message whose
    last line has no line end (also an empty one) with one."""
    if not message.endswith(b"\n"):
        message += b"\n"
    return message


def wire_octets(message):
    """The size Dovecot reports for a message: its bytes with CR LF ends."""
    return len(message) + message.count(b"\n")


class DovecotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pop = realservers.Dovecot(apop=True).start_for(cls)

    def setUp(self):
        self.pop.clear()
        self.sb = sandbox(self)

    def url(self, password="kelpiepw"):
        return "pop3://kelpie:%s@127.0.0.1:%d" % (password, self.pop.port)

    def kelpie(self, *options, password="kelpiepw"):
        return self.sb.run("kelpie", "-n", *options, self.url(password), timeout=120)

    def test_mailbox_comes_into_packet_exactly_and_is_gone(self):
        messages = make_mailbox(300)
        self.pop.inject(messages)
        r = self.kelpie()
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: APOP autentication succeeded\n", r.out)
        self.assertIn("kelpie: you have 300 mail messages\n", r.out)
        self.assertTrue(PROGRESS.sub("", r.out).split("\r100%")[1].startswith(
            "\r" + " " * 20 + "\r"), r)
        self.assertEqual(r.err, "")
        got = mail_area(self.sb.work)
        want = [expected_in_packet(m) for m in messages]
        self.assertEqual(len(got), len(want))
        for i, (g, w) in enumerate(zip(got, want)):
            self.assertEqual(g, w, "message %d differs" % (i + 1))
        self.assertEqual(read_areas(self.sb.work), [("0000001", "Email", "bn")])
        self.assertEqual(self.pop.remaining(), [])

    def test_pipelining_brings_the_mailbox_exactly(self):
        # Dovecot lists PIPELINING: RETR and DELE go out ahead (-P).
        messages = make_mailbox(120, seed=29)
        self.pop.inject(messages)
        r = self.kelpie("-P")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "")
        self.assertEqual(mail_area(self.sb.work), [expected_in_packet(m) for m in messages])
        self.assertEqual(self.pop.remaining(), [])

    def test_read_only_leaves_the_mailbox_as_it_was(self):
        messages = make_mailbox(40, seed=11)
        self.pop.inject(messages)
        r = self.kelpie("-r")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(mail_area(self.sb.work), [expected_in_packet(m) for m in messages])
        self.assertEqual(self.pop.remaining(), messages)

    def test_user_pass_logs_in_with_apop_disabled(self):
        messages = make_mailbox(5, seed=3)
        self.pop.inject(messages)
        r = self.kelpie("-Y")
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("APOP", r.out)
        self.assertIn("kelpie: you have 5 mail messages\n", r.out)
        self.assertEqual(mail_area(self.sb.work), [expected_in_packet(m) for m in messages])
        self.assertEqual(self.pop.remaining(), [])

    def test_wrong_password_fails_and_keeps_the_mail(self):
        messages = make_mailbox(3, seed=5)
        self.pop.inject(messages)
        r = self.kelpie("-Y", password="wrong")
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: [AUTH] Authentication failed.\n", r.out)
        self.assertEqual(self.pop.remaining(), messages)
        self.assertEqual(mail_area(self.sb.work), [])

    def test_force_delete_reconnects_after_each_message(self):
        messages = make_mailbox(6, seed=13)
        self.pop.inject(messages)
        r = self.kelpie("-D")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out.count("APOP autentication succeeded"), 6, r)
        self.assertEqual(mail_area(self.sb.work), [expected_in_packet(m) for m in messages])
        self.assertEqual(self.pop.remaining(), [])

    def test_query_counts_without_changing_anything(self):
        messages = make_mailbox(25, seed=17)
        self.pop.inject(messages)
        r = self.sb.run("kelpie", "-Q", "-n", self.url(), timeout=60)
        self.assertEqual(r.code, 4, r)
        self.assertIn("kelpie: you have 25 mail messages\n"
                      "kelpie: total message size: %d bytes\n"
                      % sum(wire_octets(m) for m in messages), r.out)
        self.assertEqual(self.pop.remaining(), messages)
        self.pop.clear()
        r = self.sb.run("kelpie", "-Q", "-n", self.url(), timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: you have 0 mail messages\n", r.out)


class FailedRunTest(unittest.TestCase):
    """A run that fails after storing messages (a full disk, a kill),
    then a clean one: each message comes into the packet once."""

    @classmethod
    def setUpClass(cls):
        cls.pop = realservers.Dovecot(apop=True).start_for(cls)

    def setUp(self):
        self.pop.clear()
        self.sb = sandbox(self)
        self.url = "pop3://kelpie:kelpiepw@127.0.0.1:%d" % self.pop.port

    @unittest.skipUnless(can_mount_tmpfs(), "needs root and mount namespaces for a small tmpfs")
    def test_a_full_disk_then_a_clean_run_stores_every_message_once(self):
        messages = make_mailbox(60, seed=22)
        self.pop.inject(messages)
        r, first_code, first_err, saved = full_disk_then_room(self.sb, self.url, "600k")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(first_code, 1)
        self.assertIn("write mail: No space left on device\n", first_err)
        self.assertRegex(r.out, r"kelpie: passed over [1-9]\d* mail messages? stored by an "
                                r"earlier run\n")
        self.assertEqual(packet_messages(saved, "Email"),
                         [expected_in_packet(m) for m in messages])
        self.assertEqual(self.pop.remaining(), [])
        self.assertFalse(os.path.exists(os.path.join(saved, "KELPIE.POP")))

    def test_kills_at_random_moments_then_a_rerun_leave_no_message_twice(self):
        messages = make_mailbox(300, seed=23)
        self.pop.inject(messages)
        total = sum(len(m) + 4 for m in messages)

        def stored_bytes():   # each run that stores starts a message file
            return sum(os.path.getsize(os.path.join(self.sb.work, name))
                       for name in os.listdir(self.sb.work)
                       if name.endswith(".MSG") and not name.startswith("STSMAIL"))

        # The moments are points of progress, not of time: while logging in
        # (the kill follows the start at once), or once the packet has grown
        # by a random share of what is still to come.
        rnd = random.Random(23)
        kills = 20
        for i in range(kills):
            before = stored_bytes()
            left = total - before
            # Never near the end: a run that got there would finish first.
            early = i % 4 == 0 or left < total // 4
            target = before if early else before + rnd.randint(1, left // 3)
            running = self.sb.start("kelpie", "-n", self.url)
            wait_for(lambda: stored_bytes() >= target or running.poll() is not None,
                     timeout=60, interval=0.001)
            running.kill()
        # What the killed runs left, read before any run repaired it.
        stored, cut = 0, []
        for prefix, area, encoding in read_areas(self.sb.work):
            if (area, encoding) == ("Email", "bn"):
                path = find_nocase(self.sb.work, prefix + ".MSG")
                self.assertIsNotNone(path, prefix)
                frames, is_cut = whole_frames(path)
                stored += len(frames)
                if is_cut:
                    cut.append(os.path.basename(path))
        r = self.sb.run("kelpie", "-n", self.url, timeout=120)
        self.assertEqual(r.code, 0, r)
        for name in cut:  # the rerun adds nothing after a cut frame
            self.assertIn("kelpie: cut incomplete message at end of %s\n" % name, r.out)
        self.assertEqual(self.pop.remaining(), [])
        got = collections.Counter(packet_messages(self.sb.work, "Email"))
        want = [expected_in_packet(m) for m in messages]
        self.assertEqual(set(got), set(want), "no mail is lost")
        # A kill between the copy of a message and its note in the record
        # leaves that one message twice: at most one per kill.
        twice = sum(n - 1 for n in got.values())
        self.assertLessEqual(twice, kills, got.most_common(3))
        self.assertGreater(stored, 0, "the kills came before any message was stored")
        self.assertIn("stored by an earlier run", r.out)

if __name__ == "__main__":
    unittest.main()
