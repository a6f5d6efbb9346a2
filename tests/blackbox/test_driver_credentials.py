"""Where kelpie's passwords come from and where they never show: the netrc
(~/.netrc or NETRC) for URLs without a password, its permission check, and
the URL password hidden from /proc/PID/cmdline of the running program."""

import base64
import os
import threading
import unittest

from kelpietest import sandbox
from scripted import NntpNewsServer, Pop3Mailbox, ScriptedServer, SmtpSink, smtp_auth_gateway

MESSAGE = b"From: a@x\nSubject: one\n\nbody\n"
MAIL = b"From: user@kelpie.test\nTo: alice@example.org\nSubject: s\n\nbody\n"


class NetrcTest(unittest.TestCase):
    def receive(self, netrc, mode=0o600, url_user=None, env=None):
        """A receive run with ~/.netrc holding netrc (None: no file)."""
        self.sb = sandbox(self)
        if netrc is not None:
            self.sb.write(".netrc", netrc, home=True, mode=mode)
        box = Pop3Mailbox([MESSAGE])
        with ScriptedServer(box.handler) as server:
            who = url_user + "@" if url_user else ""
            r = self.sb.run("kelpie", "-n", "-M",
                            "pop3://%s127.0.0.1:%d" % (who, server.port), env=env)
        return r, server, box

    def test_entries_that_supply_the_login(self):
        cases = [
            ("machine", "machine 127.0.0.1 login kelpie password kelpiepw\n", None),
            ("default", "machine other login x password y\n"
                        "default login kelpie password kelpiepw\n", None),
            ("user of the URL", "machine 127.0.0.1 login other password no\n"
                                "machine 127.0.0.1 login kelpie password kelpiepw\n",
             "kelpie"),
        ]
        for name, netrc, user in cases:
            with self.subTest(name):
                r, server, box = self.receive(netrc, url_user=user)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(server.lines(0)[:2], ["USER kelpie", "PASS kelpiepw"])
                self.assertEqual(box.remaining(), [])
                report = self.sb.read("STSMAIL.MSG").decode("latin-1")
                self.assertIn("pop3 server:    pop3://kelpie:*@127.0.0.1:", report)
                self.assertNotIn("kelpiepw", report + r.out + r.err)

    def test_netrc_variable_names_the_file(self):
        self.sb = sandbox(self)
        path = os.path.join(self.sb.path, "credentials")
        with open(path, "w") as f:
            f.write("machine 127.0.0.1 login kelpie password kelpiepw\n")
        os.chmod(path, 0o600)
        box = Pop3Mailbox([MESSAGE])
        with ScriptedServer(box.handler) as server:
            r = self.sb.run("kelpie", "-n", "pop3://127.0.0.1:%d" % server.port,
                            env={"NETRC": path})
        self.assertEqual(r.code, 0, r)
        self.assertEqual(box.remaining(), [])

    def test_readable_netrc_is_refused_and_no_login_tried(self):
        for user in (None, "kelpie"):
            with self.subTest(user=user):
                r, server, box = self.receive(
                    "default login kelpie password kelpiepw\n", mode=0o644,
                    url_user=user)
                self.assertEqual(r.code, 1, r)
                home_netrc = os.path.join(self.sb.home, ".netrc")
                self.assertIn("kelpie: netrc file %s may be read or changed by "
                              "others (mode 0644); not used\n" % home_netrc, r.out)
                known = ("no password is known for kelpie at 127.0.0.1" if user
                         else "no user name or password is known for pop3 "
                              "server 127.0.0.1")
                self.assertIn("kelpie: %s because netrc file %s was not used "
                              "(mode 0644); not logging in\n" % (known, home_netrc),
                              r.out)
                self.assertEqual(server.accepted, 0)
                report = self.sb.read("STSMAIL.MSG").decode("latin-1")
                self.assertIn("not logging in", report)
                self.assertNotIn("kelpiepw", r.out + report)
                self.assertEqual(box.remaining(), [MESSAGE])

    def test_readable_netrc_stops_smtp_and_nntp_logins_too(self):
        # A URL that names a user wanted its password from the netrc.
        self.sb = sandbox(self)
        self.sb.write(".netrc", "default login kelpie password kelpiepw\n",
                      home=True, mode=0o644)
        self.sb.write("REPLIES", "MAIL\tmail\tb\n")
        self.sb.write("MAIL.MSG", len(MAIL).to_bytes(4, "big") + MAIL)
        with ScriptedServer(SmtpSink().handler) as smtp, \
                ScriptedServer(NntpNewsServer().handler) as news:
            r = self.sb.run("kelpie", "-s", "smtp://sam@127.0.0.1:%d" % smtp.port,
                            "nntp://nn@127.0.0.1:%d" % news.port)
        self.assertEqual(r.code, 1, r)
        for user in ("sam", "nn"):
            self.assertIn("kelpie: no password is known for %s at 127.0.0.1 "
                          "because netrc file" % user, r.out)
        self.assertEqual((smtp.accepted, news.accepted), (0, 0))
        self.assertEqual(self.sb.read("REPLIES"), b"MAIL\tmail\tb\n")

    def test_no_user_from_url_or_netrc_is_said_and_no_login_tried(self):
        # An entry without a login gives no user either.
        for netrc in ("machine elsewhere login kelpie password kelpiepw\n",
                      "machine 127.0.0.1 password kelpiepw\n", None):
            with self.subTest(netrc=netrc):
                r, server, box = self.receive(netrc)
                self.assertEqual(r.code, 1, r)
                self.assertIn("kelpie: no user name is known for pop3 server 127.0.0.1; "
                              "give one in the URL (pop3://USER@127.0.0.1) or in "
                              "~/.netrc; not logging in\n", r.out)
                self.assertEqual(server.accepted, 0)
                self.assertEqual(box.remaining(), [MESSAGE])
                self.assertIn("not logging in", self.sb.read("STSMAIL.MSG").decode())
        # A user of the URL without an entry logs in as before.
        r, server, box = self.receive(None, url_user="kelpie")
        self.assertEqual(server.lines(0)[:2], ["USER kelpie", "PASS "])

    def test_smtp_url_without_user_ignores_the_netrc(self):
        self.sb = sandbox(self)
        self.sb.write(".netrc", "default login kelpie password kelpiepw\n",
                      home=True, mode=0o600)
        self.sb.write("REPLIES", "MAIL\tmail\tb\n")
        self.sb.write("MAIL.MSG", len(MAIL).to_bytes(4, "big") + MAIL)
        sink = SmtpSink()
        with ScriptedServer(sink.handler) as server:
            r = self.sb.run("kelpie", "-s", "smtp://127.0.0.1:%d" % server.port)
        self.assertEqual(r.code, 0, r)
        self.assertTrue(server.lines(0)[0].startswith("HELO "), server.lines(0))
        self.assertFalse(any("AUTH" in ln for ln in server.lines(0)))


class LineBreakCredentialsTest(unittest.TestCase):
    """A user name or password holding CR, LF or NUL would end a command and
    begin another one ("DELE 1" from a password, QUIT committing it): it is
    refused before any connection, its value never shown."""

    def refused(self, r, servers, what, kind):
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: the %s for %s 127.0.0.1 holds a CR, LF or NUL "
                      "character; not logging in\n" % (what, kind), r.out)
        for server in servers:
            self.assertEqual(server.accepted, 0)
        shown = r.out + r.err + self.sb.read("STSMAIL.MSG").decode("latin-1")
        self.assertNotIn("kelpiepw", shown)
        # No value breaks a line of the log either.
        for line in shown.replace("\r", "\n").split("\n"):
            self.assertFalse(line.startswith(("DELE", "STAT", "QUIT", "GROUP")),
                             shown)

    def test_pop3_from_netrc_and_url(self):
        cases = [
            ("netrc password", 'machine 127.0.0.1 login kelpie '
                               'password "kelpiepw\\nDELE 1"\n', "", "password"),
            ("netrc login", 'machine 127.0.0.1 login "kelpie\\r\\nSTAT" '
                            'password kelpiepw\n', "", "user name"),
            ("URL user", None, "jo%0D%0ASTAT:kelpiepw@", "user name"),
            ("URL password", None, "kelpie:kelpiepw%0ADELE+1@", "password"),
            ("URL lone CR", None, "kelpie:kelpiepw%0D@", "password"),
        ]
        for name, netrc, auth, what in cases:
            with self.subTest(name):
                self.sb = sandbox(self)
                if netrc is not None:
                    self.sb.write(".netrc", netrc, home=True, mode=0o600)
                box = Pop3Mailbox([MESSAGE])
                with ScriptedServer(box.handler) as server:
                    r = self.sb.run("kelpie", "-n", "pop3://%s127.0.0.1:%d"
                                    % (auth, server.port))
                self.refused(r, [server], what, "pop3 server")
                self.assertEqual(box.remaining(), [MESSAGE])
                self.assertEqual(box.deleted, [])

    def test_smtp_auth_and_nntp(self):
        self.sb = sandbox(self)
        self.sb.write("REPLIES", "MAIL\tmail\tb\n")
        self.sb.write("MAIL.MSG", len(MAIL).to_bytes(4, "big") + MAIL)
        sink = SmtpSink()
        with ScriptedServer(sink.handler) as server:
            r = self.sb.run("kelpie", "-s", "smtp://sam:kelpiepw%0D%0AQUIT@"
                            "127.0.0.1:" + str(server.port))
        self.refused(r, [server], "password", "smtp gateway")
        self.assertEqual(sink.messages, [])
        self.assertEqual(self.sb.read("REPLIES"), b"MAIL\tmail\tb\n")

        self.sb = sandbox(self)
        with ScriptedServer(NntpNewsServer().handler) as server:
            r = self.sb.run("kelpie", "-m", "-r",
                            "nntp://jo%0AGROUP+x:kelpiepw@127.0.0.1:" + str(server.port))
        self.refused(r, [server], "user name", "nntp server")
        # NNTPSERVER the same.
        self.sb = sandbox(self)
        with ScriptedServer(NntpNewsServer().handler) as server:
            r = self.sb.run("kelpie", "-m", "-r", env={
                "NNTPSERVER": "jo:kelpiepw%0AGROUP+x@127.0.0.1:" + str(server.port)})
        self.refused(r, [server], "password", "nntp server")


class PasswordCommandTest(unittest.TestCase):
    """KELPIE_PASSWORD_COMMAND: a command per host and user, run without a
    shell, whose first output line is the password."""

    def setUp(self):
        self.sb = sandbox(self)

    def command(self, body):
        """A small script as the command; it records its arguments."""
        path = os.path.join(self.sb.path, "getpw")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.args\"\n"
                    "echo >> \"$0.args\"\n" + body)
        os.chmod(path, 0o700)
        return path

    def calls(self):
        try:
            with open(os.path.join(self.sb.path, "getpw.args")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_pop3_and_nntp_log_in_with_the_commands_password(self):
        # The netrc's password is not the one: the command comes first.
        self.sb.write(".netrc", "default login kelpie password fromnetrc\n",
                      home=True, mode=0o600)
        cmd = self.command("echo kelpiepw; echo second line\n")
        box = Pop3Mailbox([MESSAGE])
        news = NntpNewsServer({"kelpie.a": []}, user="kelpie", password="kelpiepw")
        self.sb.write("newsrc", "kelpie.a: 1\r\n", home=True)
        with ScriptedServer(box.handler) as pop3, \
                ScriptedServer(news.handler) as nntp:
            r = self.sb.run(
                "kelpie", "-M", "pop3://kelpie@127.0.0.1:%d" % pop3.port,
                "nntp://kelpie@127.0.0.1:%d" % nntp.port,
                env={"KELPIE_PASSWORD_COMMAND": cmd + " %s \"%h x;\" %u"})
        self.assertEqual(r.code, 0, r)
        self.assertEqual(pop3.lines(0)[:2], ["USER kelpie", "PASS kelpiepw"])
        self.assertEqual(box.remaining(), [])
        self.assertIn("AUTHINFO PASS kelpiepw", nntp.all_lines())
        # One word per argument, values filled in after the split.
        self.assertEqual(self.calls(), ["pop3|127.0.0.1 x;|kelpie|",
                                        "nntp|127.0.0.1 x;|kelpie|"])
        self.assertNotIn("kelpiepw", r.out + self.sb.read("STSMAIL.MSG").decode())

    def test_smtp_auth_takes_the_commands_password(self):
        self.sb.write("REPLIES", "MAIL\tmail\tb\n")
        self.sb.write("MAIL.MSG", len(MAIL).to_bytes(4, "big") + MAIL)
        cmd = self.command("echo kelpiepw\n")
        handler = smtp_auth_gateway("PLAIN LOGIN", "235 2.7.0 Authentication successful")
        with ScriptedServer(handler) as server:
            r = self.sb.run("kelpie", "-s", "smtp://sam@127.0.0.1:%d" % server.port,
                            env={"KELPIE_PASSWORD_COMMAND": cmd + " %u@%h"})
        self.assertEqual(self.calls(), ["sam@127.0.0.1|"])
        self.assertEqual(r.code, 0, r)
        auth = [ln for ln in server.lines(0) if ln.startswith("AUTH")]
        self.assertEqual(auth, ["AUTH PLAIN " + base64.b64encode(
            b"\0sam\0kelpiepw").decode()])
        self.assertFalse(self.sb.exists("REPLIES"))

    def test_failing_command_is_an_error_and_no_login_is_tried(self):
        cases = [
            ("exit status", "echo kelpiepw; exit 3\n", "failed with status 3"),
            ("no output", "exit 0\n", "gave no password"),
            ("a line break inside", "printf 'kelpiepw\\rDELE 1\\n'\n", None),
        ]
        for name, body, reason in cases:
            with self.subTest(name):
                self.sb = sandbox(self)
                cmd = self.command(body)
                box = Pop3Mailbox([MESSAGE])
                with ScriptedServer(box.handler) as server:
                    r = self.sb.run("kelpie", "-n",
                                    "pop3://kelpie@127.0.0.1:%d" % server.port,
                                    env={"KELPIE_PASSWORD_COMMAND": cmd})
                self.assertEqual(r.code, 1, r)
                if reason:
                    self.assertIn("kelpie: password command for kelpie at 127.0.0.1 "
                                  "%s; not logging in\n" % reason, r.out)
                else:
                    self.assertIn("kelpie: the password for pop3 server 127.0.0.1 "
                                  "holds a CR, LF or NUL character", r.out)
                self.assertEqual(server.accepted, 0)
                self.assertEqual(box.remaining(), [MESSAGE])
                self.assertNotIn("kelpiepw", r.out + r.err)

        self.sb = sandbox(self)
        with ScriptedServer(Pop3Mailbox([MESSAGE]).handler) as server:
            r = self.sb.run("kelpie", "-n", "pop3://kelpie@127.0.0.1:%d" % server.port,
                            env={"KELPIE_PASSWORD_COMMAND": "no-such-command-here"})
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: password command for kelpie at 127.0.0.1 cannot be "
                      "started: No such file or directory; not logging in\n", r.out)
        r = self.sb.run("kelpie", "-n", "pop3://kelpie@127.0.0.1:%d" % server.port,
                        env={"KELPIE_PASSWORD_COMMAND": "pass show 'mail"})
        self.assertIn("kelpie: ill KELPIE_PASSWORD_COMMAND value pass show 'mail; "
                      "not logging in\n", r.out)
        self.assertEqual(server.accepted, 0)


class HiddenPasswordTest(unittest.TestCase):
    def test_cmdline_of_a_running_kelpie_holds_no_password(self):
        self.sb = sandbox(self)
        greeted = threading.Event()
        seen = {}

        def handler(conn):
            # Hold the greeting until the test has read the command line.
            greeted.wait(10)
            Pop3Mailbox([MESSAGE]).handler(conn)

        with ScriptedServer(handler) as server:
            url = "pop3://kelpie:kelpiepw@127.0.0.1:%d" % server.port
            running = self.sb.start("kelpie", "-n", url)
            try:
                server.wait_connections(1)
                with open("/proc/%d/cmdline" % running.pid, "rb") as f:
                    seen["cmdline"] = f.read()
            finally:
                greeted.set()
            r = running.wait()
        self.assertEqual(r.code, 0, r)
        args = seen["cmdline"].rstrip(b"\0").split(b"\0")
        self.assertNotIn(b"kelpiepw", seen["cmdline"])
        # A mask of one star whatever the length, and no gap after it.
        self.assertEqual(args[-2:], [b"-n", b"pop3://kelpie:*@127.0.0.1:%d"
                                     % server.port])
        # The password was still used.
        self.assertEqual(server.lines(0)[1], "PASS kelpiepw")


    def test_ill_values_show_the_password_masked(self):
        self.sb = sandbox(self)
        r = self.sb.run("kelpie", "-n", "pop3://jo:Secret1@" + "h" * 600)
        self.assertEqual(r.code, 1, r)
        self.assertIn("ill URL pop3://jo:*@" + "h" * 600 + "\n", r.err)
        r = self.sb.run("kelpie", "-m", env={"NNTPSERVER": "jo:Secret1@" + "n" * 600})
        self.assertEqual(r.code, 1, r)
        self.assertIn("ill NNTPSERVER value jo:*@" + "n" * 600 + "\n", r.err)
        self.assertNotIn("Secret1", r.err)


if __name__ == "__main__":
    unittest.main()
