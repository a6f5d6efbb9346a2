"""Black-box tests of what mail reception leaves behind on a bad day: the
stored bytes of odd messages, a connection that drops at the end of a
message, a kill during the copy of a large message, a full disk. Every
packet left behind must parse whole, frame by frame."""

import os
import shutil
import time
import unittest

from kelpietest import (can_mount_tmpfs, frame, full_disk_then_room, mail_area,
                        packet_messages, program, read_areas, sandbox)
from scripted import (POP3_LOGIN, FaultyMailbox, Pop3Mailbox, ScriptedServer, expect,
                      pop3_login_script, send, send_raw)



class StoredBytesTest(unittest.TestCase):
    def run_kelpie(self, server, *options, timeout=60):
        self.sb = sandbox(self)
        return self.sb.run("kelpie", "-n", *options,
                           server.url("pop3", "kelpie", "kelpiepw"), timeout=timeout)

    def test_messages_are_stored_as_the_server_sent_them(self):
        # Any line length and any byte value: the packet holds the server's
        # bytes with LF for CR LF and without the stuffing dots.
        messages = [
            b"Subject: html\n\n<p>" + b"x" * (1 << 20) + b"</p>\n",
            b"Subject: bytes\n\n" + bytes(range(256)).replace(b"\n", b"") + b"\n",
            b"Subject: nul and cr\n\nnul\x00here\nlone\rcr\nend\r\r\n",
            b"Subject: dots\n\n." + b"." * 6000 + b"\n..\n.\n",
        ]
        box = Pop3Mailbox(messages)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server)
        self.assertEqual(r.code, 0, r)
        want = [m.replace(b"\r\n", b"\n") for m in messages]
        self.assertEqual(mail_area(self.sb.work), want)
        self.assertEqual(box.remaining(), [])

    def test_a_dot_before_the_drop_is_no_end_of_message(self):
        # "+OK", "line one", then "." as the last bytes: the message is
        # broken, so nothing is stored, nothing deleted, and the run fails.
        for tail in (b".", b"line t"):
            with self.subTest(tail=tail):
                script = pop3_login_script(1) + [
                    expect("RETR 1"), send_raw(b"+OK\r\nline one\r\n" + tail)]
                with ScriptedServer(script) as server:
                    r = self.run_kelpie(server)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(server.all_lines(), POP3_LOGIN + ["RETR 1"])
                self.assertEqual(mail_area(self.sb.work), [])
                self.assertIn("doPOP3: cleanUp: ", r.err)


def big_messages(count, size, seed):
    """count distinct messages of about size bytes (lines of 76 characters)."""
    out = []
    for i in range(count):
        line = (b"%d-%d " % (seed, i)) * 20
        body = (line[:76] + b"\n") * (size // 77)
        out.append(b"Subject: big %d %d\n\n" % (seed, i) + body)
    return out


class KillTest(unittest.TestCase):
    def test_a_kept_packet_cut_by_a_kill_is_repaired_at_start(self):
        # What a kill during the copy leaves: a last frame shorter than its
        # length says. The next run cuts it and appends behind whole frames.
        sb = sandbox(self)
        sb.write("AREAS", b"0000001\tEmail\tbn\n")
        sb.write("0000001.MSG", frame([b"whole\n"]) + frame([b"killed in the copy\n"])[:12])
        box = Pop3Mailbox([b"Subject: again\n\nbody\n"])
        with ScriptedServer(box.handler) as server:
            r = sb.run("kelpie", "-n", server.url("pop3", "kelpie", "kelpiepw"))
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: cut incomplete message at end of 0000001.MSG\n", r.out)
        self.assertEqual(packet_messages(sb.work, "Email"),
                         [b"whole\n", b"Subject: again\n\nbody\n"])

    def test_sigkill_at_any_moment_leaves_a_packet_that_parses_whole(self):
        messages = big_messages(5, 1 << 20, seed=7)   # a 5 MB mailbox
        box = Pop3Mailbox(messages)
        sb = sandbox(self)
        delays = [0.02, 0.05, 0.08, 0.12, 0.17, 0.25]
        with ScriptedServer(box.handler) as server:
            url = server.url("pop3", "kelpie", "kelpiepw")
            for delay in delays:
                running = sb.start("kelpie", "-n", url)
                time.sleep(delay)
                running.kill()
                # Every packet left by a kill parses frame by frame, but for
                # a last message cut in its copy, which the next run repairs.
                self.assertTrue(all(m in messages for m in packet_messages_tolerant(sb.work)))
            r = sb.run("kelpie", "-n", url, timeout=60)
        self.assertEqual(r.code, 0, r)
        got = packet_messages(sb.work, "Email")
        for m in got:
            self.assertIn(m, messages)
        self.assertEqual(set(got), set(messages), "no mail is lost")
        self.assertEqual(box.remaining(), [])


def packet_messages_tolerant(directory):
    """The whole messages of a packet whose last frame may be cut short."""
    if not os.path.exists(os.path.join(directory, "AREAS")):
        return []
    out = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".MSG") or name.startswith("STSMAIL"):
            continue
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        pos = 0
        while pos + 4 <= len(data):
            n = int.from_bytes(data[pos:pos + 4], "big")
            if pos + 4 + n > len(data):
                break
            out.append(data[pos + 4:pos + 4 + n])
            pos += 4 + n
    return out


@unittest.skipUnless(can_mount_tmpfs(), "needs root and mount namespaces for a small tmpfs")
class FullDiskTest(unittest.TestCase):
    """kelpie runs in a private mount namespace with its packet directory on
    a small tmpfs; the packet is copied out before the namespace ends."""

    def run_on_tmpfs(self, server, options):
        self.sb = sandbox(self)
        disk = os.path.join(self.sb.path, "disk")
        saved = os.path.join(self.sb.path, "saved")
        os.mkdir(disk)
        os.mkdir(saved)
        script = ('mount -t tmpfs -o %s tmpfs "$1" || exit 99; cd "$1"; "$2" -n "$3"; '
                  'code=$?; cp -a . "$4"; exit $code' % options)
        r = self.sb.run(shutil.which("unshare"), "-m", "sh", "-c", script, "sh",
                        disk, program("kelpie"), server.url("pop3", "kelpie", "kelpiepw"),
                        saved)
        self.assertNotEqual(r.code, 99, r)
        return r, saved

    def test_a_full_disk_cuts_the_message_that_did_not_fit(self):
        messages = big_messages(3, 900000, seed=3)
        box = Pop3Mailbox(messages)
        with ScriptedServer(box.handler) as server:
            r, saved = self.run_on_tmpfs(server, "size=2m")
        self.assertEqual(r.code, 1, r)
        self.assertIn("write mail: No space left on device\n", r.err)
        self.assertIn("kelpie: cannot copy mail into SOUP file\n", r.out)
        with open(os.path.join(saved, "STSMAIL.MSG"), "rb") as f:
            self.assertIn(b"write mail: No space left on device\n", f.read())
        self.assertIn(("STSMAIL", "Email", "mn"), read_areas(saved))
        self.assertEqual(packet_messages(saved, "Email"), messages[:2])
        self.assertEqual(box.remaining(), messages, "no QUIT: nothing deleted")

    def test_a_full_disk_then_a_clean_run_stores_every_message_once(self):
        messages = big_messages(12, 300000, seed=5)
        box = Pop3Mailbox(messages)
        self.sb = sandbox(self)
        with ScriptedServer(box.handler) as server:
            r, first_code, first_err, saved = full_disk_then_room(
                self.sb, server.url("pop3", "kelpie", "kelpiepw"), "2m")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(first_code, 1)
        self.assertIn("write mail: No space left on device\n", first_err)
        self.assertRegex(r.out, r"kelpie: passed over [1-9]\d* mail messages? stored by an "
                                r"earlier run\n")
        self.assertEqual(packet_messages(saved, "Email"), messages)
        self.assertEqual(box.remaining(), [])

    def test_no_inode_left_names_the_file_that_could_not_be_created(self):
        box = Pop3Mailbox([b"Subject: s\n\nbody\n"])
        with ScriptedServer(box.handler) as server:
            # Inodes for the directory, AREAS, STSMAIL.MSG and the
            # stored-mail record, none more.
            r, saved = self.run_on_tmpfs(server, "size=2m,nr_inodes=4")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err, "0000001.MSG: No space left on device\n")
        self.assertEqual(box.remaining(), box.messages)
        # A fatal error puts its message into the status report as well.
        with open(os.path.join(saved, "STSMAIL.MSG"), "rb") as f:
            self.assertIn(b"\n0000001.MSG: No space left on device\n", f.read())
        self.assertEqual(read_areas(saved), [("STSMAIL", "Email", "mn")])


def fetch_all(count):
    fetches = [c for n in range(1, count + 1) for c in ("RETR %d" % n, "DELE %d" % n)]
    return POP3_LOGIN + fetches + ["QUIT"]


class StoredOnceTest(unittest.TestCase):
    """A run that fails after storing messages, then a clean one: every
    message is in the packet once, with the same dialogue as always."""

    MESSAGES = big_messages(20, 2000, seed=22)

    def test_a_cut_connection_then_a_clean_run_stores_every_message_once(self):
        # -D commits after each message: a passed-over message's entry goes
        # with its QUIT, the others stay for the messages after it.
        for collected, options in ((False, ()), (True, ()), (False, ("-D",))):
            with self.subTest(collected=collected, options=options):
                sb = sandbox(self)
                box = FaultyMailbox(self.MESSAGES, cut=6)
                with ScriptedServer(box.handler) as server:
                    url = server.url("pop3", "kelpie", "kelpiepw")
                    r = sb.run("kelpie", "-n", url)
                    self.assertEqual(r.code, 1, r)
                    self.assertIn("doPOP3: cleanUp: Connection reset by peer\n", r.err)
                    # The reason is in the status report too.
                    self.assertIn(("STSMAIL", "Email", "mn"), read_areas(sb.work))
                    self.assertIn(b"doPOP3: cleanUp: Connection reset by peer\n",
                                  sb.read("STSMAIL.MSG"))
                    self.assertEqual(packet_messages(sb.work, "Email"), self.MESSAGES[:5])
                    self.assertTrue(sb.exists("KELPIE.POP"))
                    first = packet_messages(sb.work, "Email")
                    if collected:   # the reader took the packet meanwhile
                        for name in sb.files():
                            if name != "KELPIE.POP":
                                os.unlink(os.path.join(sb.work, name))
                    r = sb.run("kelpie", "-n", *options, url)
                    self.assertEqual(r.code, 0, r)
                    if not options:
                        self.assertEqual(server.lines(1), fetch_all(20))
                self.assertIn("kelpie: passed over 5 mail messages stored by an earlier run\n",
                              r.out)
                stored = first + packet_messages(sb.work, "Email") if collected else \
                    packet_messages(sb.work, "Email")
                self.assertEqual(stored, self.MESSAGES)
                self.assertEqual(box.remaining(), [])
                self.assertFalse(sb.exists("KELPIE.POP"), "a committed run leaves no record")

    def test_read_only_and_a_different_mailbox_store_everything(self):
        # -r deletes nothing, so it neither passes over nor records; another
        # user's mailbox does not see this one's record.
        sb = sandbox(self)
        box = FaultyMailbox(self.MESSAGES[:4], cut=3)
        with ScriptedServer(box.handler) as server:
            r = sb.run("kelpie", "-n", server.url("pop3", "kelpie", "kelpiepw"))
            self.assertEqual(r.code, 1, r)
            record = sb.read("KELPIE.POP")
            r = sb.run("kelpie", "-n", "-r", server.url("pop3", "kelpie", "kelpiepw"))
            self.assertEqual(r.code, 0, r)
            self.assertNotIn("passed over", r.out)
            self.assertEqual(sb.read("KELPIE.POP"), record)
        self.assertEqual(packet_messages(sb.work, "Email"),
                         self.MESSAGES[:2] + self.MESSAGES[:4])
        other = Pop3Mailbox(self.MESSAGES[:4], user="other")
        with ScriptedServer(other.handler) as server:
            r = sb.run("kelpie", "-n", server.url("pop3", "other", "kelpiepw"))
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("passed over", r.out)
        self.assertEqual(sb.read("KELPIE.POP"), record, "the other mailbox's record stays")


class CommitTest(unittest.TestCase):
    """A QUIT that should commit deletions and is not confirmed."""

    MESSAGES = [b"Subject: one\n\nfirst\n", b"Subject: two\n\nsecond\n"]

    def fetch_one(self, number=1):
        return [expect("RETR %d" % number), send_raw(b"+OK\r\n" + b"Subject: one\r\n\r\nfirst\r\n.\r\n"),
                expect("DELE %d" % number), send("+OK Marked to be deleted.")]

    def test_force_delete_stops_when_the_committing_quit_fails(self):
        for answer in ([send("-ERR cannot expunge")], []):
            with self.subTest(answer=bool(answer)):
                script = pop3_login_script(2) + self.fetch_one() + [expect("QUIT")] + answer
                sb = sandbox(self)
                with ScriptedServer(script, max_connections=1) as server:
                    r = sb.run("kelpie", "-n", "-D", server.url("pop3", "kelpie", "kelpiepw"))
                self.assertEqual(r.code, 1, r)
                said = "-ERR cannot expunge" if answer else "no answer"
                self.assertIn("kelpie: QUIT: %s; the deletion of message 1 on pop3 server "
                              "127.0.0.1 may not have happened\n" % said, r.out)
                self.assertEqual(server.accepted, 1, "no second connection")
                self.assertEqual(packet_messages(sb.work, "Email"), self.MESSAGES[:1])
                self.assertIn(("STSMAIL", "Email", "mn"), read_areas(sb.work))

    def test_a_failed_final_quit_is_said_plainly(self):
        for answer in ([send("-ERR some deleted messages were not expunged")], []):
            with self.subTest(answer=bool(answer)):
                script = pop3_login_script(1) + self.fetch_one() + [expect("QUIT")] + answer
                sb = sandbox(self)
                with ScriptedServer(script) as server:
                    r = sb.run("kelpie", "-n", server.url("pop3", "kelpie", "kelpiepw"))
                # Nothing is lost: the exit code stays 0.
                self.assertEqual(r.code, 0, r)
                said = ("-ERR some deleted messages were not expunged" if answer
                        else "no answer")
                self.assertIn("kelpie: QUIT: %s; the pop3 server may not have deleted the "
                              "fetched messages\n" % said, r.out)
                self.assertEqual(packet_messages(sb.work, "Email"), self.MESSAGES[:1])
                self.assertIn(("STSMAIL", "Email", "mn"), read_areas(sb.work))
