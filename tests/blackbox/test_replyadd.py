"""Black-box tests of replyadd with the real zip and unzip: a message from a
file or standard input is queued into the zipped reply packet (a new
REPLIES line and message file, or the fitting one), the packet is read back
with Python's zipfile, and every failure (bad settings, an archive that is
no zip file, zip or unzip missing, a full disk, a held lock, a hostile archive) leaves the
packet directory as it was. The last class sends what replyadd queued with
`kelpie -s` to a local SMTP sink and INN."""

import fcntl
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile

import realservers
from kelpietest import frame, program, sandbox, wait_for

USAGE = ("\nreplyadd v0.10 (qz071196)\n\tcopy input into the yarn reply-packet (simulates inews)\n\n"
         "usage:  replyadd [OPTION] [<inputfile>]\n"
         "  -m        the input is a mail (default news)\n"
         "  -v        be verbose\n"
         "  -l<file>  specify lockfile, default %YARN%/history.pag\n"
         "  -r<file>  specify name of reply packet, default is to get it\n"
         "\t    from %HOME%/yarn/config\n"
         "  -i        ignore remainder of command line\n"
         "if <inputfile> is omitted stdin will be used\n")
CLEAR = "\r" + " " * 79 + "\r"
LETTER = b"From: me@example.org\nTo: you@example.org\nSubject: letter\n\nHello.\n"
ARTICLE = b"From: me@example.org\nNewsgroups: kelpie.test\nSubject: article\n\nBody.\n"


def zip_members(path):
    """{name: bytes} of a zip archive."""
    with zipfile.ZipFile(path) as z:
        return {name: z.read(name) for name in z.namelist()}


def make_zip(path, members):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)


def snapshot(directory):
    """{name: bytes} of every file under directory (hidden ones included)."""
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, directory)
            if os.path.isdir(path):
                out[rel + "/"] = None
            else:
                with open(path, "rb") as f:
                    out[rel] = f.read()
    return out


class Packet:
    """A sandbox with the offline reader's directory work/yarn (lock file
    history.pag, packet reply.zip) named by YARN and by home/yarn/config."""

    def __init__(self, test):
        self.sb = sandbox(test)
        self.dir = os.path.join(self.sb.work, "yarn")
        os.mkdir(self.dir)
        self.zip = os.path.join(self.dir, "reply.zip")
        self.lock = os.path.join(self.dir, "history.pag")
        open(self.lock, "wb").close()
        self.sb.write("yarn/config", "reply-packet=%s\r\n" % self.zip, home=True)
        self.env = {"YARN": self.dir}

    def run(self, *args, stdin=b"", env=None, timeout=60, name="replyadd"):
        merged = dict(self.env)
        merged.update(env or {})
        return self.sb.run(name if name == "replyadd" else os.path.join(self.sb.path, name),
                           *args, stdin=stdin, env=merged, timeout=timeout)

    def members(self):
        return zip_members(self.zip)

    def loose(self):
        """The directory's names other than the lock file and the packet."""
        return sorted(set(os.listdir(self.dir)) - {"history.pag", "reply.zip"})


class QueueTest(unittest.TestCase):
    def test_mail_into_an_empty_packet_directory(self):
        p = Packet(self)
        p.sb.write("letter.txt", LETTER.replace(b"\n", b"\r\n"))
        r = p.run("-m", "letter.txt")
        self.assertEqual((0, "", ""), (r.code, r.out, r.err), r)
        self.assertEqual({"replies": b"MAIL\tmail\tb\n", "MAIL.msg": frame([LETTER])},
                         p.members())
        self.assertEqual([], p.loose())  # zip moved everything into the packet

    def test_target_choice(self):
        rnews = b"#! rnews 3\nold"
        cases = [
            # (packet members, expected replies, file written, its contents)
            ({"replies": b"NEWS\tnews\tu\n", "NEWS.msg": rnews},
             b"NEWS\tnews\tu\n", "NEWS.msg",
             rnews + b"#! rnews %d\n" % len(ARTICLE) + ARTICLE),
            ({"replies": b"X1\tnews\tB\nNEWS\tnews\tB\n", "X1.msg": b"", "NEWS.msg": b""},
             None, "NEWS.msg", frame([ARTICLE])),
            ({"replies": b"X1\tnews\tB\nX2\tnews\tB\n", "X1.msg": b"", "X2.msg": b""},
             None, "X1.msg", frame([ARTICLE])),
            ({"replies": b"MAIL\tmail\tb\n", "NEWS.msg": b"\0\0\0\0"},
             b"MAIL\tmail\tb\nNEWS1\tnews\tB\n", "NEWS1.msg", frame([ARTICLE])),
            # Names from the reader in other letter cases are the same files.
            ({"REPLIES": b"NEWS\tnews\tB\n", "NEWS.MSG": frame([b"a"])},
             None, "NEWS.MSG", frame([b"a", ARTICLE])),
            # A line that leads out of the directory is never written to.
            ({"replies": b"../../evil\tnews\tB\n"},
             b"../../evil\tnews\tB\nNEWS\tnews\tB\n", "NEWS.msg", frame([ARTICLE])),
        ]
        for members, replies, written, contents in cases:
            with self.subTest(members=members):
                p = Packet(self)
                make_zip(p.zip, members)
                r = p.run(stdin=ARTICLE)
                self.assertEqual(0, r.code, r)
                got = p.members()
                expected = dict(members)
                repliesName = "REPLIES" if "REPLIES" in members else "replies"
                if replies is not None:
                    expected[repliesName] = replies
                expected[written] = contents
                self.assertEqual(expected, got)
                self.assertEqual([], p.loose())
                self.assertFalse(os.path.exists(os.path.join(p.sb.path, "evil")))

    def test_every_byte_is_queued_a_ctrl_z_included(self):
        # Text-mode line ends (CR LF becomes LF), but Ctrl-Z ends nothing:
        # not on standard input, not in a file, not as the last byte.
        mail = (b"From: a@kelpie.test\r\nSubject: s\r\n\r\nbefore\x1aafter\r\n"
                b"bytes \x00\xff\r alone\r\n\x1a")
        kept = (b"From: a@kelpie.test\nSubject: s\n\nbefore\x1aafter\n"
                b"bytes \x00\xff\r alone\n\x1a")
        p = Packet(self)
        r = p.run("-m", "-i", "-x", "y", "z", stdin=mail)
        self.assertEqual(0, r.code, r)
        path = p.sb.write("letter.txt", mail)
        r = p.run("-m", path)
        self.assertEqual(0, r.code, r)
        self.assertEqual(frame([kept, kept]), p.members()["MAIL.msg"])

    def test_called_as_inews_or_sendmail(self):
        p = Packet(self)
        for name, kind in (("inews", "news"), ("inews.exe", "news"), ("SENDMAIL", "mail")):
            os.symlink(program("replyadd"), os.path.join(p.sb.path, name))
            r = p.run("-h", "no-such-file", "-x", stdin=b"Subject: %s\n\n" % name.encode(),
                      name=name)
            self.assertEqual((0, ""), (r.code, r.out), r)
        members = p.members()
        self.assertEqual(b"NEWS\tnews\tB\nMAIL\tmail\tb\n", members["replies"])
        self.assertEqual([b"Subject: inews\n\n", b"Subject: inews.exe\n\n"],
                         read_framed_bytes(members["NEWS.msg"]))

    def test_reply_packet_paths(self):
        # A relative -r path names the packet from where replyadd started,
        # and a path with blanks and shell characters is only a path.
        odd = "a b;$(touch pwned)'\""
        p = Packet(self)
        os.makedirs(os.path.join(p.sb.work, odd))
        for packet in ("yarn/rel.zip", "%s/%s/odd.zip" % (p.sb.work, odd)):
            with self.subTest(packet=packet):
                r = p.run("-r", packet, "-l", p.lock, stdin=ARTICLE)
                self.assertEqual(0, r.code, r)
                self.assertIn("NEWS.msg", zip_members(os.path.join(p.sb.work, packet)))
        self.assertFalse(os.path.exists(os.path.join(p.sb.work, "pwned")))
        self.assertFalse(os.path.exists(os.path.join(p.dir, "pwned")))

    def test_verbose_run_reports_every_step(self):
        p = Packet(self)
        make_zip(p.zip, {"replies": b"NEWS\tnews\tB\n", "NEWS.msg": b""})
        r = p.run("-v", stdin=b"line 1\nline 2\n")
        self.assertEqual(0, r.code, r)
        d, z, lock = p.dir, p.zip, p.lock
        config = os.path.join(p.sb.home, "yarn", "config")
        expected = (
            "replyadd: using %s as lockfile\n" % lock
            + "replyadd: using %s as yarn config file\n" % config
            + "replyadd: reply-packet=%s\n" % z
            + "replyadd: using %s as reply packet\n" % z
            + "replyadd: directory of reply-packet: %s\n" % d
            + "replyadd: current working dir %s\n" % p.sb.work
            + "replyadd: directory changed to %s\n" % d
            + "replyadd: copying input to tmpfile\n"
            + "replyadd: line 1\nreplyadd: line 2\n"
            + "replyadd: waiting for access to %s\n" % z
            + "(%s:ok)\r" % lock + CLEAR
            + "replyadd: got access, %s locked\n" % lock
            + "replyadd: unzipping\n"
            + "replyadd: %s unzipped\n" % z
            + "replyadd: fitting file is NEWS.msg, type B\n"
            + "replyadd: length of input=14\n"
            + "replyadd: input copied to NEWS.msg\n"
            + "replyadd: zipping\n"
            + "replyadd: replies & *.msg zipped into %s\n" % z)
        self.assertEqual(expected, r.out)


def read_framed_bytes(data):
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


class SettingsErrorTest(unittest.TestCase):
    def test_errors_before_the_packet_is_touched(self):
        cases = [
            # (args, env changes, config text or None to keep, stdout)
            (["a", "b"], {}, None, "\nreplyadd: too many args\n" + USAGE),
            (["-?"], {}, None, USAGE),
            (["no-such-file"], {}, None, "replyadd: cannot open no-such-file\n"),
            ([], {"HOME": None}, None, "replyadd: %HOME% or -r<file> required\n"),
            ([], {"YARN": None}, None, "replyadd: %YARN% or -l<file> required\n"),
            ([], {}, "", "replyadd: reply-packet configuration in {config} required\n"),
            (["-r", "reply.zip"], {}, None, "replyadd: ill definition of reply-packet\n"),
            (["-r", "/no/such/dir/reply.zip"], {}, None,
             "replyadd: cannot change to /no/such/dir\n"),
            (["-l", "/no/such/lock"], {}, None,
             "replyadd: cannot open /no/such/lock: No such file or directory\n"),
        ]
        for args, env, config, out in cases:
            with self.subTest(args=args, env=env):
                p = Packet(self)
                make_zip(p.zip, {"replies": b"NEWS\tnews\tB\n", "NEWS.msg": b""})
                if config is not None:
                    p.sb.write("yarn/config", config, home=True)
                before = snapshot(p.sb.path)
                r = p.run(*args, env=env, stdin=ARTICLE)
                config_path = os.path.join(p.sb.home, "yarn", "config")
                self.assertEqual((1, out.replace("{config}", config_path)), (r.code, r.out), r)
                self.assertEqual(before, snapshot(p.sb.path))

    def test_missing_config_file(self):
        p = Packet(self)
        os.unlink(os.path.join(p.sb.home, "yarn", "config"))
        r = p.run(stdin=ARTICLE)
        self.assertEqual((1, "replyadd: cannot open %s/yarn/config\n" % p.sb.home),
                         (r.code, r.out), r)

    def test_bad_option_is_reported_by_the_parser(self):
        p = Packet(self)
        r = p.run("-x")
        self.assertEqual((1, USAGE, "replyadd: invalid option -- 'x'\n"),
                         (r.code, r.out, r.err), r)


class FailureLeavesPacketTest(unittest.TestCase):
    """A run that fails once it holds the lock puts the directory back."""

    def packet_with_one_article(self):
        p = Packet(self)
        make_zip(p.zip, {"replies": b"NEWS\tnews\tB\n", "NEWS.msg": frame([b"first"])})
        return p

    def assertUnchanged(self, p, before, result, message):
        self.assertEqual(1, result.code, result)
        self.assertIn(message, result.out)
        self.assertEqual(before, snapshot(p.dir))

    def test_reply_packet_that_is_no_zip_file(self):
        p = Packet(self)
        with open(p.zip, "wb") as f:
            f.write(b"this is not a zip archive\n")
        with open(os.path.join(p.dir, "LOOSE.msg"), "wb") as f:
            f.write(b"loose")
        before = snapshot(p.dir)
        r = p.run(stdin=ARTICLE, timeout=60)
        self.assertUnchanged(p, before, r, "replyadd: cannot unzip %s\n" % p.zip)

    def test_zip_or_unzip_missing_from_path(self):
        for present in ("zip", "unzip"):
            with self.subTest(present=present):
                p = self.packet_with_one_article()
                bin_dir = os.path.join(p.sb.path, "bin")
                os.mkdir(bin_dir)
                os.symlink(shutil.which(present), os.path.join(bin_dir, present))
                before = snapshot(p.dir)
                r = p.run(stdin=ARTICLE, env={"PATH": bin_dir})
                missing = "unzip" if present == "zip" else "zip"
                self.assertUnchanged(p, before, r,
                                     "replyadd: cannot find %s in PATH\n" % missing)

    def mount_small_disk(self, kbytes):
        mount_point = tempfile.mkdtemp(prefix="kt-tmpfs-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % kbytes, "tmpfs",
                            mount_point], capture_output=True)
        if r.returncode != 0:
            os.rmdir(mount_point)
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.decode().strip())

        def unmount():
            subprocess.run(["umount", mount_point], capture_output=True)
            os.rmdir(mount_point)
        self.addCleanup(unmount)
        return mount_point

    def packet_on_small_disk(self, kbytes):
        p = Packet(self)
        disk = self.mount_small_disk(kbytes)
        p.dir, p.zip, p.lock = disk, os.path.join(disk, "reply.zip"), os.path.join(disk, "h.pag")
        open(p.lock, "wb").close()
        make_zip(p.zip, {"replies": b"NEWS\tnews\tB\n", "NEWS.msg": frame([b"first"])})
        p.env = {"YARN": disk}
        return p

    def test_full_disk(self):
        # Incompressible text so that zip's new archive needs the room too.
        import random
        rnd = random.Random(5)
        body = "".join(rnd.choice("abcdefghij \n") for _ in range(80000)).encode()
        article = b"Newsgroups: kelpie.test\n\n" + body
        for kbytes, size, message in (
                (64, 200000, "replyadd: cannot write NEWS.msg: No space left on device\n"),
                (128, len(article), "replyadd: cannot zip into ")):
            with self.subTest(disk=kbytes):
                p = self.packet_on_small_disk(kbytes)
                before = snapshot(p.dir)
                data = (article * 3)[:size]
                r = p.run("-r", p.zip, "-l", p.lock, stdin=data)
                self.assertUnchanged(p, before, r, message)
                self.assertEqual({"replies": b"NEWS\tnews\tB\n", "NEWS.msg": frame([b"first"])},
                                 p.members())

    def test_temporary_copy_on_a_full_disk(self):
        p = self.packet_with_one_article()
        disk = self.mount_small_disk(16)
        before = snapshot(p.dir)
        r = p.run(stdin=ARTICLE * 5000, env={"TMPDIR": disk})
        self.assertUnchanged(p, before, r,
                             "replyadd: cannot copy input to tmpfile: No space left on device\n")


class LockTest(unittest.TestCase):
    def test_waits_while_another_process_holds_the_lock(self):
        p = Packet(self)
        make_zip(p.zip, {"replies": b"NEWS\tnews\tB\n", "NEWS.msg": b""})
        holder = open(p.lock, "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        before = snapshot(p.dir)
        p.sb.write("article", ARTICLE)
        running = p.sb.start("replyadd", "article", env=p.env)
        self.addCleanup(running.kill)
        # Nothing is unpacked while the lock is held elsewhere.
        self.assertFalse(wait_for(lambda: running.poll() is not None, timeout=2))
        self.assertEqual(before, snapshot(p.dir))
        holder.close()
        r = running.wait(timeout=30)
        self.assertEqual(0, r.code, r)
        self.assertTrue(r.out.startswith("\ranother instance holding %s" % p.lock + CLEAR), r)
        self.assertEqual(frame([ARTICLE]), p.members()["NEWS.msg"])

    def test_files_beside_the_packet_are_left_alone(self):
        # The reader's own REPLIES and an incoming packet beside the reply
        # packet: replyadd neither waits for them nor packs them; it works
        # in a private directory of its own.
        p = Packet(self)
        make_zip(p.zip, {"replies": b"NEWS\tnews\tB\n", "NEWS.msg": b""})
        for name, data in (("REPLIES", b"OWN\tmail\tb\n"), ("OWN.MSG", b"own"),
                           ("AREAS", b"0000001\tEmail\tbn\nSTSMAIL\tEmail\tmn\n"),
                           ("0000001.MSG", frame([LETTER])), ("STSMAIL.MSG", b"From x\n")):
            with open(os.path.join(p.dir, name), "wb") as f:
                f.write(data)
        before = snapshot(p.dir)
        del before["reply.zip"]
        r = p.run(stdin=ARTICLE, timeout=30)
        self.assertEqual((0, ""), (r.code, r.out), r)
        after = snapshot(p.dir)
        del after["reply.zip"]
        self.assertEqual(before, after)
        self.assertEqual({"replies": b"NEWS\tnews\tB\n", "NEWS.msg": frame([ARTICLE])},
                         p.members())


def link_member(name, target):
    """A zip member that unpacks as a symbolic link."""
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    return info, target


class HostileArchiveTest(unittest.TestCase):
    """A received reply packet cannot make replyadd write outside its own
    directory, nor pack anything but its members and the file written."""

    def test_members_that_are_no_plain_files_are_refused(self):
        cases = (
            ("link", [link_member("MAIL.msg", "../../victim")],
             "member MAIL.msg is not a regular file"),
            ("dangling link", [link_member("replies", "../../gone")],
             "member replies is not a regular file"),
            ("up", [("../victim", b"evil")], "member ../victim leaves the directory"),
            ("absolute", [("/tmp/kelpie-evil", b"evil")],
             "member /tmp/kelpie-evil leaves the directory"),
            ("directory", [("sub/MAIL.msg", frame([LETTER]))],
             "member sub/MAIL.msg leaves the directory"),
        )
        for what, members, refusal in cases:
            with self.subTest(what=what):
                p = Packet(self)
                victim = p.sb.write("victim", b"the victim's own\n")
                with zipfile.ZipFile(p.zip, "w") as z:
                    if what != "dangling link":
                        z.writestr("replies", b"MAIL\tmail\tb\n")
                    for info, data in members:
                        z.writestr(info, data)
                before = snapshot(p.sb.path)
                r = p.run("-m", stdin=LETTER, timeout=30)
                self.assertEqual((1, "replyadd: refused %s: %s\n" % (p.zip, refusal)),
                                 (r.code, r.out), r)
                self.assertEqual(before, snapshot(p.sb.path))
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"the victim's own\n")
                self.assertFalse(os.path.exists("/tmp/kelpie-evil"))


class SendQueuedTest(unittest.TestCase):
    """What replyadd queued is sent by kelpie -s to an SMTP sink and INN."""

    GROUP = "kelpie.replyadd"

    @classmethod
    def setUpClass(cls):
        # Without send mode in this kelpie there is nothing to test (and no
        # server worth starting).
        probe = tempfile.mkdtemp(prefix="kt-")
        try:
            r = subprocess.run([program("kelpie"), "-s"], cwd=probe, capture_output=True,
                               env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                    "HOME": probe}, timeout=60)
        finally:
            shutil.rmtree(probe, ignore_errors=True)
        if b"sendReplies is not available in this build" in r.stdout + r.stderr:
            raise unittest.SkipTest("sendReplies is not available in this build")
        cls.smtp = realservers.SmtpSink().start_for(cls)
        cls.inn = realservers.Inn(groups=(cls.GROUP,)).start_for(cls)

    def test_kelpie_sends_what_replyadd_queued(self):
        p = Packet(self)
        letter = LETTER
        article = (b"From: me@example.org\nNewsgroups: %s\nSubject: queued by replyadd\n"
                   b"Message-ID: <replyadd-1@example.org>\n\nBody.\n" % self.GROUP.encode())
        self.assertEqual(0, p.run("-m", stdin=letter).code)
        self.assertEqual(0, p.run(stdin=article).code)
        send_dir = os.path.join(p.sb.path, "send")
        os.mkdir(send_dir)
        subprocess.run(["unzip", "-q", p.zip], cwd=send_dir, check=True)
        r = p.sb.run("kelpie", "-s", "smtp://127.0.0.1:%d" % self.smtp.port,
                     "nntp://127.0.0.1:%d" % self.inn.reader_port, cwd=send_dir, timeout=120)
        self.assertEqual(0, r.code, r)
        mails = self.smtp.messages()
        self.assertEqual(1, len(mails), mails)
        self.assertEqual(["you@example.org"], mails[0]["rcpt_tos"])
        self.assertIn(b"Subject: letter", mails[0]["eml"])
        posted = self.inn.article_by_id("<replyadd-1@example.org>")
        self.assertIsNotNone(posted)
        self.assertIn(b"Subject: queued by replyadd", posted)
        self.assertFalse(os.path.exists(os.path.join(send_dir, "replies")))


if __name__ == "__main__":
    unittest.main()
