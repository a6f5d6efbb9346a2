"""Black-box tests of the packet directory as the user's own: one program at
a time writes the packet (a second kelpie, gleaner or recaster started while
a kelpie runs says who holds it and touches nothing), a link or a special
file planted in the packet directory is refused by name and its victim left
as it was, every file the programs create is readable by its owner only,
and in a kept packet the report stays the last area and the repair cuts
only kelpie's own message files."""

import os
import stat
import struct
import threading
import unittest

from kelpietest import frame, read_framed, sandbox, wait_for
from scripted import Pop3Mailbox, ScriptedServer

MAIL = b"From: Alice <a@kelpie.test>\nTo: jo@kelpie.test\nSubject: one\n\nbody\n"
ARTICLE = b"From: b@kelpie.test\nNewsgroups: comp.os.linux\nSubject: Linux\n\nx\n"
LINK_REFUSED = "a symbolic link, not followed"


def snapshot(directory):
    """Every entry of directory: its kind, its bytes (or link target) and mode."""
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        info = os.lstat(path)
        if stat.S_ISLNK(info.st_mode):
            out[name] = ("link", os.readlink(path))
        elif stat.S_ISREG(info.st_mode):
            with open(path, "rb") as f:
                out[name] = ("file", f.read(), stat.S_IMODE(info.st_mode))
        else:
            out[name] = ("other", stat.S_IFMT(info.st_mode))
    return out


def pop3_url(server):
    return server.url("pop3", "kelpie", "kelpiepw")


class OneRunAtATimeTest(unittest.TestCase):
    def test_second_run_while_the_first_holds_the_packet(self):
        sb = sandbox(self)
        sb.write("REPLIES", "MAIL\tmail\tb\n")
        sb.write("MAIL.MSG", frame([MAIL]))
        box = Pop3Mailbox([MAIL, MAIL])
        release = threading.Event()

        def held(conn):
            # The first run is connected, and so holds the packet, until the
            # other runs have been refused.
            release.wait(60)
            box.handler(conn)

        with ScriptedServer(held) as server:
            first = sb.start("kelpie", "-n", pop3_url(server))
            try:
                server.conn(0)

                def files():
                    # The first run's own status log may grow meanwhile.
                    now = snapshot(sb.work)
                    now["STSMAIL.MSG"] = now["STSMAIL.MSG"][0]
                    return now
                # The first run writes its start into the packet while the
                # server holds the greeting back; compare only from then on.
                def started():
                    try:
                        return b"connected to pop3 server" in sb.read("STSMAIL.MSG")
                    except OSError:
                        return False
                self.assertTrue(wait_for(started, timeout=30))
                before = files()
                where = os.path.realpath(sb.work)
                for prog, args in (("kelpie", ["-M", pop3_url(server)]),
                                   ("kelpie", ["-s"]),
                                   ("gleaner", ["linux", "found", "GLEAN"]),
                                   ("recaster", [])):
                    with self.subTest(prog=prog, args=args):
                        r = sb.run(prog, *args, env={"MAILER": "cat >mailed"})
                        self.assertEqual(r.code, 1, r)
                        self.assertEqual(r.err, "%s: the packet in %s is in use by process "
                                         "%d (kelpie)\n" % (prog, where, first.pid))
                        self.assertEqual(r.out, "")
                        self.assertEqual(files(), before)
                        self.assertNotIn(b"in use", sb.read("STSMAIL.MSG"))
                self.assertEqual(server.accepted, 1)  # the second kelpie never connected
            finally:
                release.set()
            r = first.wait(60)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(box.remaining(), [])
        self.assertEqual(read_framed(os.path.join(sb.work, "0000001.MSG")), [MAIL, MAIL])
        # Once the first run is over, the packet is free again.
        r = sb.run("recaster")
        self.assertEqual(r.code, 0, r)


class PlantedLinkTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)
        self.victim = self.sb.write("../victim", b"the victim's own\n", mode=0o644)

    def assertVictimUntouched(self):
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), b"the victim's own\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.victim).st_mode), 0o644)

    def plant(self, name, target="../victim"):
        os.symlink(target, os.path.join(self.sb.work, name))

    def fetch(self, *options):
        box = Pop3Mailbox([MAIL])
        with ScriptedServer(box.handler) as server:
            r = self.sb.run("kelpie", "-n", *options, pop3_url(server), timeout=60)
        return r, box

    def test_receiving_refuses_a_planted_message_file_areas_or_report(self):
        cases = (("0000001.MSG", "../victim", ()),
                 ("AREAS", "../victim", ()),
                 ("AREAS", "../gone", ()),  # dangling: nothing is created
                 ("STSMAIL.MSG", "../victim", ("-M",)))
        for name, target, options in cases:
            with self.subTest(name=name, target=target):
                for entry in os.listdir(self.sb.work):
                    os.unlink(os.path.join(self.sb.work, entry))
                self.plant(name, target)
                r, box = self.fetch(*options)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err, "%s: %s\n" % (name, LINK_REFUSED))
                self.assertVictimUntouched()
                self.assertFalse(os.path.exists(os.path.join(self.sb.path, "gone")))
                # Nothing was deleted on the server, and the packet holds
                # nothing but the planted link, the record of the mail
                # stored but not deleted, and, once the run had begun, the
                # status report with the reason.
                self.assertEqual(box.remaining(), [MAIL])
                left = set(os.listdir(self.sb.work)) - {"KELPIE.POP"}
                if name == "0000001.MSG":
                    self.assertEqual(left, {name, "AREAS", "STSMAIL.MSG"})
                    self.assertEqual(self.sb.read("AREAS"), b"STSMAIL\tEmail\tmn\n")
                    self.assertIn(b"\n0000001.MSG: %s\n" % LINK_REFUSED.encode(),
                                  self.sb.read("STSMAIL.MSG"))
                else:
                    self.assertEqual(left, {name})
                self.assertTrue(os.path.islink(os.path.join(self.sb.work, name)))

    def test_a_report_that_cannot_be_created_leaves_no_empty_areas(self):
        os.mkdir(os.path.join(self.sb.work, "STSMAIL.MSG"))
        r = self.sb.run("kelpie", "-M", "-s")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err, "STSMAIL.MSG: Is a directory\n")
        self.assertEqual(self.sb.files(), ["STSMAIL.MSG"])

    def test_sending_refuses_a_reply_file_that_is_a_link(self):
        self.sb.write("REPLIES", "MAIL\tmail\tb\n")
        self.plant("MAIL.MSG")
        r = self.sb.run("kelpie", "-s", env={"MAILER": "cat >>../mailed"})
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: cannot open file MAIL.MSG: Too many levels of symbolic links\n",
                      r.out)
        self.assertFalse(os.path.exists(os.path.join(self.sb.path, "mailed")))
        self.assertTrue(os.path.islink(os.path.join(self.sb.work, "MAIL.MSG")))
        self.assertEqual(self.sb.read("REPLIES"), b"MAIL\tmail\tb\n")
        self.assertVictimUntouched()

    def test_recaster_never_writes_a_planted_work_file(self):
        self.sb.write("AREAS", "0000001\tEmail\tbn\n")
        self.sb.write("0000001.MSG", frame([MAIL]))
        self.plant("0000001.MSG.tmp")
        self.plant("AREAS.TMP")
        r = self.sb.run("recaster")
        self.assertEqual(r.code, 0, r)
        self.assertVictimUntouched()
        self.assertEqual(self.sb.read("AREAS"), b"0000001\tEmail\tmn\n")
        self.assertFalse(os.path.islink(os.path.join(self.sb.work, "0000001.MSG")))
        self.assertTrue(self.sb.read("0000001.MSG").endswith(MAIL))
        self.assertEqual(self.sb.files(), ["0000001.MSG", "0000001.MSG.tmp", "AREAS",
                                           "AREAS.TMP"])

    def test_recaster_and_gleaner_refuse_a_linked_message_file(self):
        with open(self.victim, "wb") as f:
            f.write(frame([ARTICLE]))
        self.sb.write("AREAS", "0000001\tcomp.os.linux\tBn\n")
        self.plant("0000001.MSG")
        r = self.sb.run("recaster")
        self.assertEqual(r.code, 0, r)
        self.assertIn("recaster: 0000001.MSG: %s\n" % LINK_REFUSED, r.err)
        self.assertEqual(self.sb.read("AREAS"), b"0000001\tcomp.os.linux\tBn\n")
        r = self.sb.run("gleaner", "linux", "found", "GLEAN")
        self.assertEqual(r.code, 0, r)
        self.assertIn("gleaner: 0000001.MSG: %s\n" % LINK_REFUSED, r.err)
        self.assertEqual(self.sb.files(), ["0000001.MSG", "AREAS"])
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), frame([ARTICLE]))

    def test_gleaner_never_appends_through_a_link(self):
        self.sb.write("AREAS", "0000001\tcomp.os.linux\tBn\n")
        self.sb.write("0000001.MSG", frame([ARTICLE]))
        self.plant("GLEAN.msg")
        before = snapshot(self.sb.work)
        r = self.sb.run("gleaner", "linux", "found", "GLEAN")
        self.assertEqual(r.code, 1, r)
        self.assertIn("gleaner: cannot open GLEAN.msg: %s\n" % LINK_REFUSED, r.err)
        self.assertEqual(snapshot(self.sb.work), before)
        self.assertVictimUntouched()


class FileModeTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)

    def assertOwnerOnly(self, *names):
        for name in names:
            mode = stat.S_IMODE(os.stat(os.path.join(self.sb.work, name)).st_mode)
            self.assertEqual(mode, 0o600, "%s has mode %o" % (name, mode))

    def test_every_packet_file_created_is_the_owners_only(self):
        box = Pop3Mailbox([MAIL])
        with ScriptedServer(box.handler) as server:
            r = self.sb.run("kelpie", "-n", "-M", pop3_url(server), timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertOwnerOnly("AREAS", "0000001.MSG", "STSMAIL.MSG")
        self.sb.write("0000002.MSG", frame([ARTICLE]))
        with open(os.path.join(self.sb.work, "AREAS"), "ab") as f:
            f.write(b"0000002\tcomp.os.linux\tBn\n")
        r = self.sb.run("gleaner", "linux", "found", "GLEAN")
        self.assertEqual(r.code, 0, r)
        self.assertOwnerOnly("GLEAN.msg", "AREAS")
        r = self.sb.run("recaster")
        self.assertEqual(r.code, 0, r)
        self.assertOwnerOnly("AREAS", "0000001.MSG", "0000002.MSG", "GLEAN.msg")


    def test_the_reply_packet_replyadd_makes_is_the_owners_only(self):
        yarn = os.path.join(self.sb.work, "yarn")
        os.mkdir(yarn)
        open(os.path.join(yarn, "history.pag"), "wb").close()
        packet = os.path.join(yarn, "reply.zip")
        r = self.sb.run("replyadd", "-m", "-r" + packet, "-l" + os.path.join(yarn, "history.pag"),
                        stdin=MAIL, timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(stat.S_IMODE(os.stat(packet).st_mode), 0o600)


class KeptPacketTest(unittest.TestCase):
    def test_the_report_stays_the_last_area_after_a_rerun(self):
        # As a run that failed (a full disk, say) leaves the packet: its
        # mail and its report, listed last.
        sb = sandbox(self)
        sb.write("AREAS", "0000001\tEmail\tbn\nSTSMAIL\tEmail\tmn\n")
        sb.write("0000001.MSG", frame([MAIL]))
        sb.write("STSMAIL.MSG", b"From POPmail Fri Dec 25 02:44:00 2026\n\nfailed\n")
        for options in ((), ("-M",)):
            with self.subTest(options=options):
                box = Pop3Mailbox([MAIL])
                with ScriptedServer(box.handler) as server:
                    r = sb.run("kelpie", "-n", *options, pop3_url(server), timeout=60)
                self.assertEqual(r.code, 0, r)
                areas = sb.read("AREAS").decode().splitlines()
                self.assertEqual(areas[-1], "STSMAIL\tEmail\tmn")
                self.assertEqual(areas.count("STSMAIL\tEmail\tmn"), 1)
        self.assertEqual(sb.read("AREAS"), b"0000001\tEmail\tbn\n0000002\tEmail\tbn\n"
                                           b"0000003\tEmail\tbn\nSTSMAIL\tEmail\tmn\n")

    def test_repair_never_cuts_a_reply_file_that_areas_names(self):
        sb = sandbox(self)
        # A hostile AREAS names the waiting reply file as a binary area with
        # a 4 GB frame: kelpie's repair must leave it, so the next send run
        # still sends it.
        reply = frame([MAIL])
        broken = struct.pack(">I", 0xFFFFFFF0) + b"x"
        sb.write("AREAS", "0000001\tEmail\tbn\nMAIL\tEmail\tbn\n")
        sb.write("0000001.MSG", frame([MAIL]) + broken)
        sb.write("REPLIES", "MAIL\tmail\tb\n")
        sb.write("MAIL.MSG", reply + broken)
        box = Pop3Mailbox([])
        with ScriptedServer(box.handler) as server:
            r = sb.run("kelpie", "-n", pop3_url(server), timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: cut incomplete message at end of 0000001.MSG\n", r.out)
        self.assertNotIn("MAIL.MSG", r.out)
        self.assertEqual(sb.read("0000001.MSG"), frame([MAIL]))
        self.assertEqual(sb.read("MAIL.MSG"), reply + broken)


if __name__ == "__main__":
    unittest.main()
