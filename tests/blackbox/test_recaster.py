"""Black-box tests of recaster on packets the tests make and on a packet
that kelpie received from a real Dovecot: binary mail becomes a mailbox
that Python's mailbox module splits back into the messages, binary news
becomes batches that INN's rnews takes; a run that fails (damaged message
file, full disk) leaves every file of the packet as it was. A packet that
kelpie fetched from a real INN goes through gleaner and recaster."""

import mailbox
import os
import resource
import shutil
import subprocess
import tempfile
import unittest

import realservers
from kelpietest import (crlf, find_nocase, frame, program, program_env, read_areas,
                        read_framed, sandbox, wait_for)

BANNER = ("recaster - v0.02 qz230197\n"
          "recaster: convert binary SOUP (b/B) to mailbox (m) and USENET (u) format\n")
SEPARATOR = b"From Recaster Wed Oct 23 09:15 GMT 1996\n"

MAILS = [
    b"From: Alice <alice@kelpie.test>\nSubject: one\n\nFrom here on\n>From there\nfrom x\n",
    b"From: Bob <bob@kelpie.test>\nSubject: two\n\n" + bytes(range(0x80, 0x100)) + b"\n",
    # "From " inside a line longer than a line buffer once was, and after it
    b"From: Carol <carol@kelpie.test>\nSubject: three\n\ncr\r\nlong " + b"l" * 5114
    + b"From here on\n" + b"m" * 9000 + b"\nFrom there\n",
    # no final line feed, and not the last mail: a reader must not join
    # the next one to it
    b"From: Dan <dan@kelpie.test>\nSubject: four\n\nFrom\nno end",
    b"From: Eve <eve@kelpie.test>\nSubject: five\n\nlast\n",
]


def quoted(message):
    """A message as it stands in recaster's mailbox, and as a mailbox reader
    reads it back: a ">" before each line that begins with "From ", and an
    unfinished last line ended."""
    out = bytearray()
    for line in message.splitlines(keepends=True):
        out += (b">" if line.startswith(b"From ") else b"") + line
    if out and not out.endswith(b"\n"):
        out += b"\n"
    return bytes(out)


def files(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = f.read()
    return out


def rnews(inn, batch):
    """Feeds a batch to INN's rnews as the news user."""
    return subprocess.run(["runuser", "-u", "news", "--", "env", "INNCONF=" + inn.innconf,
                           "/usr/lib/news/bin/rnews", "-N"], input=batch,
                          capture_output=True, timeout=60)


class RecasterTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)

    def recaster(self, *args):
        return self.sb.run("recaster", *args, timeout=60)

    def test_mailbox_read_back_by_python_mailbox(self):
        self.sb.write("AREAS", "0000001\tEmail\tbn\nSTSMAIL\tEmail\tmn\n")
        self.sb.write("0000001.MSG", frame(MAILS))
        self.sb.write("STSMAIL.MSG", b"From POPmail Fri Dec 25 02:44:00 2026\n\nx\n")
        r = self.recaster("ignored", "arguments")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "")
        self.assertEqual(r.err, BANNER +
                         "recaster:  0000001.MSG  bn: 8-bit binary mail to UNIX mailbox\n"
                         "recaster:  STSMAIL.MSG  mn: skipped\n")
        self.assertEqual(read_areas(self.sb.work),
                         [("0000001", "Email", "mn"), ("STSMAIL", "Email", "mn")])
        box = mailbox.mbox(os.path.join(self.sb.work, "0000001.MSG"), create=False)
        got = [box.get_bytes(key) for key in box.keys()]
        self.assertEqual(got, [quoted(m) for m in MAILS])
        self.assertEqual([box[key].get_from() for key in box.keys()],
                         ["Recaster Wed Oct 23 09:15 GMT 1996"] * len(MAILS))
        box.close()
        # Nothing more to convert the second time; AREAS stays.
        before = files(self.sb.work)
        r = self.recaster()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(files(self.sb.work), before)

    def test_converts_the_area_gleaner_adds_with_blanks_in_its_name(self):
        article = b"From: a@kelpie.test\nSubject: Linux kernel\n\nbody\n"
        self.sb.write("AREAS", "0000001\tcomp.os.linux\tBn\n")
        self.sb.write("0000001.MSG", frame([article]))
        r = self.sb.run("gleaner", "-q", "linux", "Linux news", "0000009")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.sb.read("AREAS"),
                         b"0000001\tcomp.os.linux\tBn\n0000009\tLinux news\tbn\n")
        r = self.recaster()
        self.assertEqual(r.code, 0, r)
        self.assertIn("recaster:  0000009.MSG  bn: 8-bit binary mail to UNIX mailbox\n", r.err)
        self.assertEqual(self.sb.read("AREAS"),
                         b"0000001\tcomp.os.linux\tun\n0000009\tLinux news\tmn\n")
        self.assertEqual(self.sb.read("0000009.msg"),
                         SEPARATOR + b"X-gleaner: Linux news\n" + article)

    def test_batches_taken_by_inn_rnews(self):
        inn = realservers.Inn(groups=("kelpie.recast",)).start_for(self)
        articles = [realservers.make_article("kelpie.recast", subject="article %d" % i,
                                             body="line %d\nFrom here\n" % i)
                    for i in range(25)]
        ids = [realservers.header_of(a, "Message-ID") for a in articles]
        self.sb.write("AREAS", "0000002\tkelpie.recast\tBn\n")
        self.sb.write("0000002.MSG", frame(articles))
        r = self.recaster()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(read_areas(self.sb.work), [("0000002", "kelpie.recast", "un")])
        batch = self.sb.read("0000002.MSG")
        self.assertEqual(batch, b"".join(b"#! rnews %d\n" % len(a) + a for a in articles))
        fed = rnews(inn, batch)
        self.assertEqual(fed.returncode, 0, fed)
        for mid, article in zip(ids, articles):
            stored = wait_for(lambda: inn.article_by_id(mid), timeout=20)
            self.assertTrue(stored, mid)
            # INN adds its own name to Path and an Xref line; the body is ours.
            self.assertEqual(stored.split(b"\n\n", 1)[1], article.split(b"\n\n", 1)[1])

    def test_bytes_after_the_last_message_are_passed_over(self):
        # The file ends when fewer than 4 bytes remain: no length, no message.
        self.sb.write("AREAS", "0000001\tEmail\tbn\n0000002\tnews\tBn\n")
        self.sb.write("0000001.msg", frame(MAILS) + b"\0\0\0")
        self.sb.write("0000002.MSG", frame([b"a\n"]) + b"\0")
        r = self.recaster()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, BANNER +
                         "recaster:  0000001.MSG  bn: 8-bit binary mail to UNIX mailbox\n"
                         "recaster: 0000001.msg: 3 bytes after the last message passed over\n"
                         "recaster:  0000002.MSG  Bn: 8-bit binary news to USENET news\n"
                         "recaster: 0000002.MSG: 1 byte after the last message passed over\n")
        self.assertEqual(read_areas(self.sb.work),
                         [("0000001", "Email", "mn"), ("0000002", "news", "un")])
        box = mailbox.mbox(os.path.join(self.sb.work, "0000001.msg"), create=False)
        self.assertEqual([box.get_bytes(k) for k in box.keys()], [quoted(m) for m in MAILS])
        box.close()
        self.assertEqual(self.sb.read("0000002.MSG"), b"#! rnews 2\na\n")

    def test_failed_run_leaves_the_packet_as_it_was(self):
        cases = [
            ("short mail", frame(MAILS) + b"\0\0\1\0abc", frame([b"a\n"]),
             "gets(): 0000001.MSG ends inside message %d (3 of 256 bytes)\n"
             % (len(MAILS) + 1)),
            ("short news", frame(MAILS), frame([b"a\n"]) + b"\0\0\0\5ab",
             "fread(): 0000002.MSG ends inside message 2 (2 of 5 bytes)\n"),
        ]
        for name, mail, news, message in cases:
            with self.subTest(name):
                self.sb.write("AREAS", "0000001\tEmail\tbn\n0000002\tnews\tBn\n")
                self.sb.write("0000001.MSG", mail)
                self.sb.write("0000002.MSG", news)
                before = files(self.sb.work)
                r = self.recaster()
                self.assertEqual(r.code, 3, r)
                self.assertTrue(r.err.endswith(message), r)
                self.assertEqual(files(self.sb.work), before)

    def test_missing_areas(self):
        r = self.recaster()
        self.assertEqual(r.code, 3, r)
        self.assertEqual(r.err, BANNER + "recaster: AREAS does not exist\n")
        self.assertEqual(os.listdir(self.sb.work), [])

    def test_full_disk_leaves_the_packet_as_it_was(self):
        with small_disk(self, 256 * 1024) as (work, limit):
            with open(os.path.join(work, "AREAS"), "wb") as f:
                f.write(b"0000001\tEmail\tbn\n0000002\tnews\tBn\n")
            with open(os.path.join(work, "0000001.MSG"), "wb") as f:
                f.write(frame(MAILS))
            with open(os.path.join(work, "0000002.MSG"), "wb") as f:
                f.write(frame([b"Path: x\n\n" + b"n" * 150000]))
            before = files(work)
            r = run_limited("recaster", work, limit)
            self.assertEqual(r.returncode, 3, r)
            self.assertIn(b"recaster: cannot write 0000002.MSG.tmp: ", r.stderr)
            self.assertEqual(files(work), before)


class small_disk:
    """A packet directory on a file system of `size` bytes: a tmpfs when
    this process may mount one, else a plain directory whose programs run
    under a file-size limit of `size` (yields (directory, limit or None))."""

    def __init__(self, test, size):
        self.test, self.size = test, size
        self.mounted = False

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="kt-disk-")
        if os.geteuid() == 0 and shutil.which("mount"):
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % self.size, "tmpfs",
                                self.dir], capture_output=True)
            self.mounted = r.returncode == 0
        return self.dir, None if self.mounted else self.size

    def __exit__(self, *exc):
        if self.mounted:
            subprocess.run(["umount", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def run_limited(name, cwd, limit, args=()):
    """Runs a program in cwd, under a file-size limit when limit is given."""
    def lower():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.run([program(name), *args], cwd=cwd, capture_output=True, timeout=60,
                          env=program_env(cwd), preexec_fn=lower)


class RecasterOnKelpiePacketTest(unittest.TestCase):
    """A packet that kelpie fetched from a real Dovecot."""

    @classmethod
    def setUpClass(cls):
        cls.pop = realservers.Dovecot(apop=True).start_for(cls)

    def test_kelpie_mail_packet_becomes_a_mailbox(self):
        sb = sandbox(self)
        messages = [b"From: s%d@kelpie.test\nSubject: mail %d\n\nFrom the start\nline\n" % (i, i)
                    for i in range(40)]
        self.pop.inject(messages)
        r = sb.run("kelpie", "-n", "pop3://kelpie:kelpiepw@127.0.0.1:%d" % self.pop.port,
                   timeout=120)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(read_areas(sb.work), [("0000001", "Email", "bn")])
        r = sb.run("recaster")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(read_areas(sb.work), [("0000001", "Email", "mn")])
        box = mailbox.mbox(os.path.join(sb.work, "0000001.MSG"), create=False)
        self.assertEqual([box.get_bytes(k) for k in box.keys()], [quoted(m) for m in messages])
        box.close()
        # gleaner finds no news area in it and changes nothing.
        before = files(sb.work)
        r = sb.run("gleaner", "mail", "found", "GLEAN")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(files(sb.work), before)


class ToolsOnKelpieNewsPacketTest(unittest.TestCase):
    """A packet that kelpie fetched from a real INN: gleaner copies the
    matching articles into a mail area, recaster turns the news areas into
    batches and that mail area into a mailbox."""

    GROUPS = ("kelpie.tools.a", "kelpie.tools.b")

    @classmethod
    def setUpClass(cls):
        cls.inn = realservers.Inn(groups=cls.GROUPS).start_for(cls)
        articles = [realservers.make_article(g, "Linux %d" % i if i % 5 == 0 else "art %d" % i,
                                             "line %d\nFrom here\n" % i)
                    for g in cls.GROUPS for i in range(30)]
        cls.inn.inject(articles)

    def test_gleaner_then_recaster_on_fetched_news(self):
        sb = sandbox(self)
        sb.write("newsrc", crlf("".join("%s: 0\n" % g for g in self.GROUPS)), home=True)
        r = sb.run("kelpie", "-m", "nntp://127.0.0.1:%d" % self.inn.reader_port, timeout=240)
        self.assertEqual(r.code, 0, r)
        news = [(p, n) for p, n, e in read_areas(sb.work) if e == "Bn"]
        self.assertEqual(sorted(n for _, n in news), list(self.GROUPS))
        fetched = {n: read_framed(find_nocase(sb.work, p + ".MSG")) for p, n in news}
        self.assertEqual([len(a) for a in fetched.values()], [30, 30])

        r = sb.run("gleaner", "-h", "^subject: linux", "found", "GLEAN")
        self.assertEqual(r.code, 0, r)
        self.assertIn("gleaner: 12 matches of \"^subject: linux\" found in header\n", r.out)
        want = [b"X-gleaner: found\n" + a for p, n in news for a in fetched[n]
                if b"\nSubject: Linux " in a]
        self.assertEqual(read_framed(os.path.join(sb.work, "GLEAN.msg")), want)

        r = sb.run("recaster")
        self.assertEqual(r.code, 0, r)
        areas = read_areas(sb.work)
        self.assertEqual(sorted(e for _, _, e in areas), ["mn", "un", "un"])
        for prefix, name in news:
            self.assertEqual(sb.read(find_nocase(sb.work, prefix + ".MSG")),
                             b"".join(b"#! rnews %d\n" % len(a) + a for a in fetched[name]))
        box = mailbox.mbox(os.path.join(sb.work, "GLEAN.msg"), create=False)
        self.assertEqual([box.get_bytes(k) for k in box.keys()], [quoted(m) for m in want])
        box.close()


if __name__ == "__main__":
    unittest.main()
