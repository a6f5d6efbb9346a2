"""Self-tests of realservers.py: each real server starts in its own state
directory, answers a real client, and leaves nothing behind when stopped."""

import os
import poplib
import smtplib
import socket
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import realservers
from realservers import Dovecot, Inn, SmtpSink, make_article

TIMEOUT = 20
MAIL1 = b"From: Alice <alice@kelpie.test>\nSubject: first\n\nline one\n.dotted line\n"
MAIL2 = b"From: Bob <bob@kelpie.test>\nSubject: second\n\nbody two\n"


class ServerTestCase(unittest.TestCase):
    def assertCleanedUp(self, base, procs):
        """The state directory is gone and no recorded process runs."""
        self.assertFalse(os.path.exists(base), base)
        for pid, started, name in procs:
            self.assertFalse(realservers.alive(pid, started), "%s (%d) still runs" % (name, pid))

    @staticmethod
    def recorded(server):
        return list(server._state["procs"])


class NntpSocket:
    """Raw NNTP over one socket, for checking the server the way kelpie talks."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def cmd(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def block(self):
        out = []
        while (ln := self.line()) != ".":
            out.append(ln[1:] if ln.startswith(".") else ln)
        return out

    def close(self):
        self.file.close()
        self.sock.close()


class DovecotTest(ServerTestCase):
    def test_apop_login_retr_dele_quit(self):
        pop = Dovecot(apop=True).start()
        base, procs = pop.base, self.recorded(pop)
        try:
            self.assertTrue(base.startswith("/tmp/kr-"))
            pop.inject([MAIL1, MAIL2])
            p = poplib.POP3("127.0.0.1", pop.port, timeout=TIMEOUT)
            self.assertRegex(p.getwelcome(), rb"^\+OK Dovecot \(Debian\) ready\. <.+@.+>$")
            p.apop("kelpie", "kelpiepw")
            self.assertEqual(p.stat()[0], 2)
            resp, lines, octets = p.retr(1)
            self.assertEqual(b"\n".join(lines) + b"\n", MAIL1)
            p.dele(1)
            p.quit()
            self.assertEqual(pop.remaining(), [MAIL2])
            self.assertEqual(pop.remaining("kelpie2"), [])
            pop.clear()
            self.assertEqual(pop.remaining(), [])
        finally:
            pop.stop()
        self.assertCleanedUp(base, procs)

    def test_without_apop_and_two_instances_side_by_side(self):
        with Dovecot(apop=False) as a, Dovecot(apop=True) as b:
            self.assertNotEqual(a.port, b.port)
            self.assertNotEqual(a.base, b.base)
            self.assertEqual(a.greeting, "+OK Dovecot (Debian) ready.")
            a.inject([MAIL2], user="kelpie2")
            p = poplib.POP3("127.0.0.1", a.port, timeout=TIMEOUT)
            p.user("kelpie2")
            p.pass_("kelpiepw")
            self.assertEqual(p.stat()[0], 1)
            p.quit()          # nothing deleted
            self.assertEqual(a.remaining("kelpie2"), [MAIL2])
            self.assertEqual(b.remaining("kelpie2"), [])


class DovecotClearTest(unittest.TestCase):
    """clear() after a killed run, while Dovecot still moves files in the
    mailbox: here the first listing is followed at once by Dovecot's
    renames."""

    def test_files_renamed_while_clearing_are_cleared_too(self):
        with tempfile.TemporaryDirectory() as md:
            for d in ("new", "cur", "tmp"):
                os.mkdir(os.path.join(md, d))
            for name in ("new/1.mail", "cur/2.mail:2,S", "dovecot-uidlist.lock",
                         "dovecot.index.log"):
                with open(os.path.join(md, name), "wb") as f:
                    f.write(b"x")
            os.mkdir(os.path.join(md, "dovecot.index.cache.d"))
            renames = [("new/1.mail", "cur/1.mail:2,"),
                       ("dovecot-uidlist.lock", "dovecot-uidlist")]
            real_listdir = os.listdir

            def listdir_then_rename(path):
                names = real_listdir(path)
                while renames:
                    old, new = renames.pop()
                    if os.path.exists(os.path.join(md, old)):
                        os.rename(os.path.join(md, old), os.path.join(md, new))
                return names

            stub = mock.Mock()
            stub.maildir.return_value = md
            with mock.patch("os.listdir", listdir_then_rename):
                Dovecot.clear(stub)
            left = [os.path.join(d, n) for d, _, names in os.walk(md) for n in names]
            self.assertEqual(left, [])
            self.assertEqual(sorted(real_listdir(md)), ["cur", "new", "tmp"])


class InnTest(ServerTestCase):
    def test_group_article_post_and_auth(self):
        inn = Inn(groups=("kelpie.test", "kelpie.cross")).start()
        base, procs = inn.base, self.recorded(inn)
        self.assertLess(len(os.path.join(base, "run", "control")), 108)
        try:
            arts = [make_article("kelpie.test", "one", ".dot first\nsecond\n"),
                    make_article("kelpie.test,kelpie.cross", "two")]
            ids = inn.inject(arts)
            ids += inn.inject([make_article("kelpie.test", "three")], ihave=True)
            self.assertEqual(inn.group_info("kelpie.test"), (3, 1, 3))
            self.assertEqual(inn.group_info("kelpie.cross"), (1, 1, 1))

            c = NntpSocket(inn.reader_port)
            self.assertTrue(c.greeting.startswith("200 "), c.greeting)
            self.assertEqual(c.cmd("GROUP kelpie.test"), "211 3 1 3 kelpie.test")
            self.assertEqual(c.cmd("ARTICLE 1"), "220 1 %s article" % ids[0])
            art = c.block()
            self.assertEqual(art[art.index(""):], ["", ".dot first", "second"])
            self.assertEqual(c.cmd("ARTICLE 2"), "220 2 %s article" % ids[1])
            self.assertIn("Xref: news.localdomain kelpie.test:2 kelpie.cross:1", c.block())
            self.assertTrue(c.cmd("POST").startswith("340 "))
            c.sock.sendall(b"From: Poster <poster@kelpie.test>\r\nNewsgroups: kelpie.test\r\n"
                           b"Subject: posted\r\nMessage-ID: <posted.1@kelpie.test>\r\n\r\n"
                           b"..posted body\r\n.\r\n")
            self.assertEqual(c.line(), "240 Article received <posted.1@kelpie.test>")
            self.assertEqual(c.cmd("QUIT"), "205 Bye!")
            c.close()
            # read back over a new connection, as a client would
            back = inn.article_by_id("<posted.1@kelpie.test>")
            self.assertIsNotNone(back)
            self.assertTrue(back.endswith(b"\n\n.posted body\n"), back)
            self.assertEqual(inn.numbers("kelpie.test"), [1, 2, 3, 4])

            a = NntpSocket(inn.auth_port)
            self.assertEqual(a.cmd("GROUP kelpie.test"), "480 Authentication required for command")
            self.assertEqual(a.cmd("AUTHINFO USER kelpie"), "381 Enter password")
            self.assertEqual(a.cmd("AUTHINFO PASS kelpiepw"), "281 Authentication succeeded")
            self.assertEqual(a.cmd("GROUP kelpie.test"), "211 4 1 4 kelpie.test")
            a.close()

            inn.create_group("kelpie.later")
            self.assertEqual(inn.group_info("kelpie.later"), (0, 1, 0))
            self.assertIsNone(inn.group_info("no.such.group"))
        finally:
            inn.stop()
        self.assertCleanedUp(base, procs)

    def test_reader_port_held_by_a_client_socket_means_fresh_ports(self):
        # A socket bound but not listening, as the local end of an outgoing
        # connection is: nnrpd cannot bind, exits, and says so only to syslog.
        real_free_ports = realservers.free_ports
        held, chosen = [], []

        def free_ports(count):
            ports = real_free_ports(count)
            chosen.append(ports)
            if len(chosen) == 1:
                s = socket.socket()
                s.bind(("127.0.0.1", ports[1]))
                held.append(s)
                self.addCleanup(s.close)
            return ports

        realservers.free_ports = free_ports
        self.addCleanup(setattr, realservers, "free_ports", real_free_ports)
        with Inn(groups=("kelpie.test",)) as inn:
            self.assertEqual(len(chosen), 2)
            self.assertNotEqual(inn.reader_port, chosen[0][1])
            self.assertEqual(inn.group_info("kelpie.test"), (0, 1, 0))

    def test_refused_article_raises(self):
        with Inn(groups=("kelpie.test",)) as inn:
            with self.assertRaises(realservers.ServerError):
                inn.inject([make_article("no.such.group", "lost")], ihave=True)
            art = make_article("kelpie.test", "dup")
            inn.inject([art])
            with self.assertRaises(realservers.ServerError):
                inn.inject([art])                      # duplicate Message-ID


class SmtpSinkTest(ServerTestCase):
    def test_message_is_kept_byte_for_byte(self):
        sink = SmtpSink().start()
        base, procs = sink.base, self.recorded(sink)
        msg = b"From: me@kelpie.test\r\nTo: you@kelpie.test\r\n\r\n.leading dot\r\n\tend\r\n"
        try:
            s = smtplib.SMTP("127.0.0.1", sink.port, timeout=TIMEOUT)
            s.helo("client.kelpie.test")
            s.sendmail("me@kelpie.test", ["you@kelpie.test", "other@kelpie.test"], msg)
            s.quit()
            got = sink.messages()
            self.assertEqual(len(got), 1)
            self.assertEqual(got[0]["eml"], msg)
            self.assertEqual((got[0]["helo"], got[0]["mail_from"], got[0]["rcpt_tos"]),
                             ("client.kelpie.test", "me@kelpie.test",
                              ["you@kelpie.test", "other@kelpie.test"]))
            sink.clear()
            self.assertEqual(sink.messages(), [])
        finally:
            sink.stop()
        self.assertCleanedUp(base, procs)


class LeftoverTest(ServerTestCase):
    def test_sweep_stops_servers_of_a_dead_owner(self):
        owner = subprocess.Popen(["/bin/sleep", "60"])
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        sink = SmtpSink().start(owner=owner.pid, detach=True)
        self.addCleanup(sink.stop)
        base, procs = sink.base, self.recorded(sink)
        self.assertTrue(os.path.exists(base))
        owner.kill()
        owner.wait()
        realservers.sweep_stale()     # (a parallel test run may sweep it first)
        self.assertCleanedUp(base, procs)

    def test_sweep_leaves_live_owners_alone(self):
        with SmtpSink() as sink:
            realservers.sweep_stale()
            self.assertTrue(os.path.isdir(sink.base))
            self.assertEqual(realservers._port_owner(sink.port, [p for p, _, _ in
                                                                  sink._state["procs"]]), "ours")


class DemoCommandTest(ServerTestCase):
    def test_demo_up_prints_ports_and_demo_down_stops(self):
        import tempfile
        with tempfile.TemporaryDirectory(prefix="kt-demo-") as d:
            up = subprocess.run([sys.executable, realservers.__file__, "demo-up", d, "--mails", "2",
                                 "--articles", "2", "--group", "kelpie.demo",
                                 "--owner", str(os.getpid())],
                                capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(up.returncode, 0, up.stderr)
            try:
                values = dict(line.split("=", 1) for line in up.stdout.decode().split())
                self.assertEqual(sorted(values), ["GROUP", "NNTP_AUTH_PORT", "NNTP_PEER_PORT",
                                                  "NNTP_PORT", "POP3_PORT"])
                c = NntpSocket(int(values["NNTP_PORT"]))
                self.assertEqual(c.cmd("GROUP kelpie.demo"), "211 2 1 2 kelpie.demo")
                c.close()
                p = poplib.POP3("127.0.0.1", int(values["POP3_PORT"]), timeout=TIMEOUT)
                p.apop("kelpie", "kelpiepw")
                self.assertEqual(p.stat()[0], 2)
                p.quit()
                bases = realservers._read_json(os.path.join(d, "servers.json"))["servers"]
            finally:
                down = subprocess.run([sys.executable, realservers.__file__, "demo-down", d],
                                      capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(down.returncode, 0, down.stderr)
            for b in bases:
                self.assertFalse(os.path.exists(b))
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", int(values["POP3_PORT"])), timeout=2)


if __name__ == "__main__":
    unittest.main()
