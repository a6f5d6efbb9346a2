"""Black-box tests of kelpie's mail reception against scripted POP3 servers on
127.0.0.1: the commands sent in each case, what stays on the server, the
packet byte for byte, standard output, standard error and the exit code, in
receive mode (default, -r, -D, -D -r, every failure path) and query mode."""

import hashlib
import os
import re
import shutil
import time
import unittest

from kelpietest import (mail_area, packet_messages, program, read_areas, sandbox,
                        unused_port)
from scripted import (POP3_LOGIN, FaultyMailbox, Pop3Mailbox, ScriptedServer, drop, expect,
                      pop3_login_script, send, send_block, send_raw)

PROGRESS = re.compile(r"\(\d{5}k\)\x08{8}")
STATISTICS = re.compile(r"kelpie: (totally \d+ bytes received, \d+ bytes transmitted|"
                        r"\d+\.\ds elapsed, throughput \d+ bytes/s)\n")
ERASE = "\r" + " " * 20 + "\r"

MESSAGES = [
    b"From: Alice <a@x>\nTo: kelpie@y\nSubject: one\n\nfirst body\n",
    b"Subject: two\n\n.leading dot\n..two dots\nFrom the mbox\n.\n",
    b"Subject: three\nContent-Type: text/plain; charset=ISO-8859-1\n\n\xe9t\xe9 \xff\n",
]


def console(out):
    """Standard output without the transfer progress of the messages and the
    run's closing statistics (timings)."""
    return STATISTICS.sub("", PROGRESS.sub("", out))


class ReceiveTest(unittest.TestCase):
    def run_kelpie(self, server, *options, user="kelpie", password="kelpiepw", timeout=30):
        self.sb = sandbox(self)
        url = server.url("pop3", user, password)
        return self.sb.run("kelpie", "-n", *options, url, timeout=timeout)

    def test_default_fetches_copies_and_deletes_every_message(self):
        box = Pop3Mailbox(MESSAGES)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(server.all_lines(), POP3_LOGIN + [
            "RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "DELE 3", "QUIT"])
        self.assertEqual(box.remaining(), [])
        self.assertEqual(read_areas(self.sb.work), [("0000001", "Email", "bn")])
        self.assertEqual(mail_area(self.sb.work), MESSAGES)
        self.assertEqual(console(r.out),
                         "kelpie: connected to pop3 server 127.0.0.1\n"
                         "kelpie: you have 3 mail messages\n"
                         "\r33%\r66%\r100%" + ERASE)
        self.assertRegex(r.out, PROGRESS)
        self.assertEqual(r.err, "")
        # No error and no -M: no status report.
        self.assertEqual(self.sb.files(), ["0000001.MSG", "AREAS"])

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_packet_is_flushed_to_disk_before_each_committing_quit(self):
        for options, quits in (([], 1), (["-D"], 3)):
            with self.subTest(options=options):
                box = Pop3Mailbox(MESSAGES)
                self.sb = sandbox(self)
                trace = os.path.join(self.sb.path, "trace")
                with ScriptedServer(box.handler) as server:
                    r = self.sb.run(shutil.which("strace"), "-f", "-qq", "-o", trace,
                                    "-e", "trace=fsync,fdatasync,sendto",
                                    program("kelpie"), "-n", *options,
                                    server.url("pop3", "kelpie", "kelpiepw"),
                                    # LeakSanitizer cannot run under ptrace.
                                    env={"ASAN_OPTIONS": "exitcode=86:detect_leaks=0"})
                self.assertEqual(r.code, 0, r)
                events = []
                with open(trace) as f:
                    for line in f:
                        if "fsync(" in line or "fdatasync(" in line:
                            events.append("sync")
                        elif 'sendto(' in line and '"DELE ' in line:
                            events.append("DELE")
                        elif 'sendto(' in line and '"QUIT' in line:
                            events.append("QUIT")
                self.assertEqual(events.count("QUIT"), quits, events)
                for i, event in enumerate(events):
                    if event == "QUIT":
                        before = events[:i]
                        last_dele = len(before) - 1 - before[::-1].index("DELE")
                        self.assertIn("sync", before[last_dele:], events)
                self.assertEqual(box.remaining(), [])

    def test_address_lines_go_to_the_status_report_only(self):
        box = Pop3Mailbox(MESSAGES[:1])
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server, "-M")
        self.assertEqual(r.code, 0, r)
        report = self.sb.read("STSMAIL.MSG").decode("latin-1")
        self.assertIn("kelpie: From: Alice <a@x>\nkelpie:   To: kelpie@y\n", report)
        self.assertNotIn("Alice", r.out)
        self.assertEqual(read_areas(self.sb.work),
                         [("0000001", "Email", "bn"), ("STSMAIL", "Email", "mn")])

    def test_read_only_deletes_nothing_and_force_delete_changes_nothing(self):
        for options in (["-r"], ["-r", "-D"], ["-D", "-r"]):
            with self.subTest(options=options):
                box = Pop3Mailbox(MESSAGES)
                with ScriptedServer(box.handler) as server:
                    r = self.run_kelpie(server, *options)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(len(server.connections), 1)
                self.assertEqual(server.all_lines(),
                                 POP3_LOGIN + ["RETR 1", "RETR 2", "RETR 3", "QUIT"])
                self.assertEqual(box.remaining(), MESSAGES)
                self.assertEqual(mail_area(self.sb.work), MESSAGES)

    def test_force_delete_commits_each_message_on_its_own_connection(self):
        box = Pop3Mailbox(MESSAGES)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server, "-D")
        self.assertEqual(r.code, 0, r)
        one = POP3_LOGIN + ["RETR 1", "DELE 1", "QUIT"]
        self.assertEqual([c.lines for c in server.connections], [one, one, one])
        self.assertEqual(box.remaining(), [])
        self.assertEqual(mail_area(self.sb.work), MESSAGES)
        # Reconnections are not announced; the count is logged once.
        self.assertEqual(console(r.out),
                         "kelpie: connected to pop3 server 127.0.0.1\n"
                         "kelpie: you have 3 mail messages\n"
                         "\r33%\r66%\r100%" + ERASE)

    def test_force_delete_failed_reconnection(self):
        box = Pop3Mailbox(MESSAGES)
        with ScriptedServer(box.handler, max_connections=1, refuse="close") as server:
            r = self.run_kelpie(server, "-D")
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: cannot reconnect to pop3 server 127.0.0.1\n", r.out)
        # The first message was committed by its QUIT and is in the packet.
        self.assertEqual(box.remaining(), MESSAGES[1:])
        self.assertEqual(mail_area(self.sb.work), MESSAGES[:1])
        self.assertIn("cannot reconnect", self.sb.read("STSMAIL.MSG").decode("latin-1"))

    def test_server_error_quits_and_commits_what_is_in_the_packet(self):
        cases = [
            ("RETR 2", "-ERR no such message", ["RETR 1", "DELE 1", "RETR 2", "QUIT"],
             "kelpie: RETR 2: -ERR no such message\n"),
            ("RETR 2", "+OKAY sure", ["RETR 1", "DELE 1", "RETR 2", "QUIT"],
             "kelpie: RETR 2: +OKAY sure\n"),
            ("RETR 2", "garbage", ["RETR 1", "DELE 1", "RETR 2", "QUIT"],
             "kelpie: RETR 2: garbage\n"),
            ("DELE 2", "-ERR cannot delete", ["RETR 1", "DELE 1", "RETR 2", "DELE 2", "QUIT"],
             "kelpie: DELE 2: -ERR cannot delete\n"),
        ]
        for failing, reply, lines, logged in cases:
            with self.subTest(failing=failing, reply=reply):
                script = pop3_login_script(2, 100) + [
                    expect("RETR 1"), send_block(MESSAGES[0], "+OK 60 octets"),
                    expect("DELE 1"), send("+OK Marked to be deleted."),
                    expect("RETR 2")]
                if failing == "DELE 2":
                    script += [send_block(MESSAGES[1], "+OK 60 octets"), expect("DELE 2")]
                script += [send(reply), expect("QUIT"), send("+OK Logging out")]
                with ScriptedServer(script) as server:
                    r = self.run_kelpie(server)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(server.lines(0), POP3_LOGIN + lines)
                copied = 1 if failing == "RETR 2" else 2
                self.assertEqual(mail_area(self.sb.work), MESSAGES[:copied])
                self.assertTrue(console(r.out).endswith("\r100%" + logged), r)
                # The failed run's status report is part of the packet.
                self.assertIn(("STSMAIL", "Email", "mn"), read_areas(self.sb.work))

    def test_broken_connection_sends_no_quit(self):
        script = pop3_login_script(3, 150) + [
            expect("RETR 1"), send_block(MESSAGES[0], "+OK 60 octets"),
            expect("DELE 1"), send("+OK Marked to be deleted."),
            expect("RETR 2"), send_raw(b"+OK 60 octets\r\nSubject: two\r\n\r\nhal"),
            drop()]
        with ScriptedServer(script) as server:
            r = self.run_kelpie(server)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(server.lines(0), POP3_LOGIN + ["RETR 1", "DELE 1", "RETR 2"])
        # An orderly close by the server carries no system error of its own.
        self.assertEqual(r.err, "doPOP3: cleanUp: Connection reset by peer\n")
        self.assertEqual(mail_area(self.sb.work), MESSAGES[:1])
        # The progress display stays as it was.
        self.assertTrue(console(r.out).endswith("\r33%\r66%"), r)

    def test_empty_message_adds_nothing_but_is_deleted(self):
        script = pop3_login_script(1, 0) + [
            expect("RETR 1"), send("+OK 0 octets", "."),
            expect("DELE 1"), send("+OK Marked to be deleted."),
            expect("QUIT"), send("+OK Logging out")]
        with ScriptedServer(script) as server:
            r = self.run_kelpie(server)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.sb.files(), [])  # no message: no AREAS either

    def test_apop_is_used_when_the_greeting_offers_a_time_stamp(self):
        stamp = "<44be.1.6b29b7fd.0MlE+/=@vm>"
        box = Pop3Mailbox(MESSAGES[:1], apop_stamp=stamp)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server)
        self.assertEqual(r.code, 0, r)
        digest = hashlib.md5((stamp + "kelpiepw").encode()).hexdigest()
        self.assertEqual(server.all_lines(),
                         ["APOP kelpie " + digest, "STAT", "RETR 1", "DELE 1", "QUIT"])
        self.assertIn("kelpie: APOP autentication succeeded\n", r.out)
        # -Y or a URL without a password: USER and PASS.
        for options, password, lines in (
                (["-Y"], "kelpiepw", POP3_LOGIN),
                ([], None, ["USER kelpie", "PASS ", "QUIT"])):
            with self.subTest(options=options, password=password):
                box = Pop3Mailbox([], apop_stamp=stamp)
                with ScriptedServer(box.handler) as server:
                    r = self.run_kelpie(server, *options, password=password)
                self.assertEqual(server.all_lines()[:len(lines)], lines)

    def test_refused_apop_falls_back_to_user_pass_after_ten_seconds(self):
        first = [send("+OK ready <3812.900157233.pop>"),
                 expect(re.compile(r"APOP kelpie [0-9a-f]{32}")),
                 send("-ERR authentication failed"), expect("QUIT"), send("+OK bye")]
        second = pop3_login_script(0, 0) + [expect("QUIT"), send("+OK Logging out")]
        with ScriptedServer(handlers=[first, second], timeout=20) as server:
            started = time.monotonic()
            r = self.run_kelpie(server, timeout=40)
            elapsed = time.monotonic() - started
        self.assertEqual(r.code, 0, r)
        self.assertGreaterEqual(elapsed, 10.0)
        self.assertEqual(console(r.out),
                         "kelpie: connected to pop3 server 127.0.0.1\n"
                         "kelpie: authentication failed\n"
                         "kelpie: APOP autentication failed, retrying without\n"
                         "kelpie: Disable APOP detection with -Y\n"
                         "kelpie: you have 0 mail messages\n" + ERASE)

    def test_login_failures(self):
        cases = [
            ("greeting refused", [send("-ERR busy"), expect("QUIT"), send("+OK")],
             ["QUIT"], "kelpie: greeting of pop3 server 127.0.0.1: -ERR busy\n"),
            ("greeting garbled", [send("* OK IMAP4rev1"), expect("QUIT"), send("+OK")],
             ["QUIT"], "kelpie: greeting of pop3 server 127.0.0.1: * OK IMAP4rev1\n"),
            ("no greeting", [drop()], [],
             "kelpie: greeting of pop3 server 127.0.0.1: no answer\n"),
            ("password refused", [send("+OK ready"), expect("USER kelpie"), send("+OK"),
                                  expect("PASS kelpiepw"),
                                  send("-ERR [AUTH] Authentication failed."),
                                  expect("QUIT"), send("+OK")],
             ["USER kelpie", "PASS kelpiepw", "QUIT"],
             "kelpie: [AUTH] Authentication failed.\n"),
            ("STAT without numbers", pop3_login_script(0, 0)[:-1] + [
                send("+OK mailbox"), expect("QUIT"), send("+OK")],
             POP3_LOGIN + ["QUIT"], "kelpie: bad STAT reply: mailbox\n"),
        ]
        for what, script, lines, logged in cases:
            with self.subTest(what):
                with ScriptedServer(script) as server:
                    r = self.run_kelpie(server)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(server.lines(0), lines)
                self.assertEqual(console(r.out),
                                 "kelpie: connected to pop3 server 127.0.0.1\n" + logged)
                self.assertIn(("STSMAIL", "Email", "mn"), read_areas(self.sb.work))

    def test_no_server_or_no_connection(self):
        sb = sandbox(self)
        r = sb.run("kelpie", "-n")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out, "kelpie: no pop3 server defined\n")
        r = sb.run("kelpie", "-n", "pop3://kelpie:pw@127.0.0.1:%d" % unused_port())
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out, "kelpie: cannot connect to pop3 server 127.0.0.1: "
                                "Connection refused\n")


class QueryTest(unittest.TestCase):
    def test_query_reports_count_and_size_without_quit(self):
        for messages, code, count_line in (
                ([b"Subject: x\n\nbody\n"] * 5, 4, "kelpie: you have 5 mail messages\n"),
                ([b"Subject: x\n\nbody\n"], 4, "kelpie: you have 1 mail message\n"),
                ([], 0, "kelpie: you have 0 mail messages\n")):
            with self.subTest(count=len(messages)):
                sb = sandbox(self)
                box = Pop3Mailbox(messages)
                with ScriptedServer(box.handler) as server:
                    r = sb.run("kelpie", "-Q", "-n", server.url("pop3", "kelpie", "kelpiepw"))
                self.assertEqual(r.code, code, r)
                self.assertEqual(server.all_lines(), POP3_LOGIN)
                size = 20 * len(messages)  # "Subject: x\r\n\r\nbody\r\n"
                self.assertEqual(console(r.out),
                                 "kelpie: connected to pop3 server 127.0.0.1\n" + count_line +
                                 "kelpie: total message size: %d bytes\n" % size)
                self.assertEqual(box.remaining(), messages)
                self.assertEqual(sb.files(), [])

    def test_query_failure_is_exit_code_three_with_report(self):
        sb = sandbox(self)
        r = sb.run("kelpie", "-Q", "-n", "pop3://kelpie:pw@127.0.0.1:%d" % unused_port())
        self.assertEqual(r.code, 3, r)
        self.assertEqual(read_areas(sb.work), [("STSMAIL", "Email", "mn")])
        r = sb.run("kelpie", "-Q", "-n")
        self.assertEqual(r.code, 3, r)
        self.assertIn("kelpie: no pop3 server defined\n", r.out)

    def test_mail_and_news_parts_add_up(self):
        # Mail waiting (4) and a news query that fails (9): 13, odd, so the
        # status report is part of the packet. Both queries failing (3 + 9)
        # give 12, which is even and forces no report.
        nntp = "nntp://127.0.0.1:%d" % unused_port()
        sb = sandbox(self)
        box = Pop3Mailbox([b"Subject: x\n\nbody\n"])
        with ScriptedServer(box.handler) as server:
            r = sb.run("kelpie", "-Q", server.url("pop3", "kelpie", "kelpiepw"), nntp)
        self.assertEqual(r.code, 13, r)
        self.assertEqual(server.all_lines(), POP3_LOGIN)
        self.assertIn("kelpie: you have 1 mail message\n", r.out)
        self.assertEqual(read_areas(sb.work), [("STSMAIL", "Email", "mn")])
        self.assertEqual(box.remaining(), [b"Subject: x\n\nbody\n"])
        sb = sandbox(self)
        r = sb.run("kelpie", "-Q", "pop3://kelpie:pw@127.0.0.1:%d" % unused_port(), nntp)
        self.assertEqual(r.code, 12, r)
        self.assertTrue(r.out.startswith(
            "kelpie: cannot connect to pop3 server 127.0.0.1: Connection refused\n"), r)
        self.assertEqual(sb.files(), [])


def many(count):
    return [b"Subject: m%d\n\nbody %d\n" % (i, i) for i in range(1, count + 1)]


class PipeliningTest(unittest.TestCase):
    """-P: with PIPELINING in the CAPA list, RETRs go out a window ahead and
    each DELE follows the storing of its message."""

    PIPELINING = ("TOP", "UIDL", "USER", "PIPELINING")
    WINDOW = 64

    def run_kelpie(self, server, *options):
        self.sb = sandbox(self)
        return self.sb.run("kelpie", "-n", *options, server.url("pop3", "kelpie", "kelpiepw"))

    def pipelined(self, count, refused=None):
        """The client's lines for count messages, and the numbers it stored:
        RETRs a window ahead, each DELE after its message came, a new RETR
        after each answer until one is refused."""
        queue = list(range(1, min(count, self.WINDOW) + 1))
        lines = ["RETR %d" % n for n in queue]
        stored = []
        next_retr = len(queue) + 1
        while queue:
            n = queue.pop(0)
            if n == refused:
                next_retr = count + 1   # no RETR after a refusal
                continue
            stored.append(n)
            lines.append("DELE %d" % n)
            if next_retr <= count:
                lines.append("RETR %d" % next_retr)
                queue.append(next_retr)
                next_retr += 1
        return POP3_LOGIN + ["CAPA"] + lines + ["QUIT"], stored

    def test_commands_go_out_ahead_and_the_mail_comes_whole(self):
        messages = many(80)
        box = Pop3Mailbox(messages, capabilities=self.PIPELINING)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server, "-P")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(server.all_lines(), self.pipelined(80)[0])
        self.assertEqual(mail_area(self.sb.work), messages)
        self.assertEqual(box.remaining(), [])
        self.assertTrue(console(r.out).endswith("\r98%\r100%" + ERASE), r)

    def test_a_refused_retr_leaves_its_message_and_the_rest_correct(self):
        messages = many(80)
        box = FaultyMailbox(messages, refuse=3, capabilities=self.PIPELINING)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server, "-P")
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: RETR 3: -ERR There's no message 0.\n", r.out)
        # The RETRs in flight are answered and handled; none goes out after.
        lines, stored = self.pipelined(80, refused=3)
        self.assertEqual(server.all_lines(), lines)
        # Two answers came before the refusal, each followed by one more RETR.
        self.assertEqual(stored, [1, 2] + list(range(4, self.WINDOW + 3)))
        self.assertEqual(mail_area(self.sb.work), [messages[n - 1] for n in stored])
        self.assertEqual(box.remaining(),
                         [messages[2]] + messages[self.WINDOW + 2:])

    def test_a_refused_dele_deletes_only_stored_mail(self):
        messages = many(80)
        box = FaultyMailbox(messages, refuse_dele=3, capabilities=self.PIPELINING)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server, "-P")
            self.assertEqual(r.code, 1, r)
            self.assertIn("kelpie: DELE 3: -ERR There's no message 0.\n", r.out)
            self.assertEqual(server.all_lines()[-1], "QUIT")
            got = mail_area(self.sb.work)
            # Whatever the server deleted is in the packet; message 3 is in
            # both, and what came after the refusal is in neither.
            gone = [m for m in messages if m not in box.remaining()]
            self.assertTrue(set(gone) <= set(got), (len(gone), len(got)))
            self.assertIn(messages[2], got)
            self.assertIn(messages[2], box.remaining())
            self.assertEqual(got, messages[:len(got)])
            r = self.sb.run("kelpie", "-n", "-P", server.url("pop3", "kelpie", "kelpiepw"))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(packet_messages(self.sb.work, "Email"), messages)
        self.assertEqual(box.remaining(), [])

    def test_a_drop_in_the_window_deletes_nothing_and_a_rerun_stores_once(self):
        messages = many(80)
        box = FaultyMailbox(messages, cut=6, capabilities=self.PIPELINING)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server, "-P")
            self.assertEqual(r.code, 1, r)
            self.assertIn("doPOP3: cleanUp: Connection reset by peer\n", r.err)
            self.assertEqual(box.remaining(), messages, "no QUIT: nothing deleted")
            got = mail_area(self.sb.work)
            self.assertEqual(got, messages[:len(got)])
            r = self.sb.run("kelpie", "-n", "-P", server.url("pop3", "kelpie", "kelpiepw"))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(packet_messages(self.sb.work, "Email"), messages)
        self.assertEqual(box.remaining(), [])

    def test_without_pipelining_offered_or_with_force_delete_one_at_a_time(self):
        for capabilities, options, capa in ((("TOP", "UIDL", "USER"), ("-P",), ["CAPA"]),
                                             (self.PIPELINING, ("-P", "-D"), None),
                                             (self.PIPELINING, (), [])):
            with self.subTest(capabilities=capabilities, options=options):
                box = Pop3Mailbox(MESSAGES, capabilities=capabilities)
                with ScriptedServer(box.handler) as server:
                    r = self.run_kelpie(server, *options)
                self.assertEqual(r.code, 0, r)
                if capa is None:     # -D: a session per message, as without -P
                    self.assertEqual(server.all_lines(),
                                     3 * (POP3_LOGIN + ["RETR 1", "DELE 1", "QUIT"]))
                else:
                    self.assertEqual(server.all_lines(), POP3_LOGIN + capa + [
                        "RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "DELE 3", "QUIT"])
                self.assertEqual(mail_area(self.sb.work), MESSAGES)
                self.assertEqual(box.remaining(), [])

    def test_a_refused_user_gets_no_password_also_with_the_option(self):
        # A server that refuses plain text logins on this connection says so
        # to USER: the password must not follow, pipelining or not.
        def refusing(conn):
            conn.send("+OK ready.")
            while True:
                line = conn.readline()
                if line is None:
                    return
                if line == "CAPA":
                    conn.send("+OK", *self.PIPELINING, ".")
                elif line.startswith("USER"):
                    conn.send("-ERR [AUTH] Plaintext authentication disallowed on "
                              "non-secure connections.")
                elif line == "QUIT":
                    conn.send("+OK Logging out")
                    return
                else:
                    conn.send("-ERR Unknown command.")
        for options in ((), ("-P",)):
            with self.subTest(options=options):
                with ScriptedServer(refusing) as server:
                    r = self.run_kelpie(server, *options)
                self.assertEqual(r.code, 1, r)
                self.assertFalse([ln for ln in server.all_lines() if ln.startswith("PASS")],
                                 server.all_lines())

    def test_read_only_pipelines_retr_alone(self):
        box = Pop3Mailbox(MESSAGES, capabilities=self.PIPELINING)
        with ScriptedServer(box.handler) as server:
            r = self.run_kelpie(server, "-P", "-r")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(server.all_lines(),
                         POP3_LOGIN + ["CAPA", "RETR 1", "RETR 2", "RETR 3", "QUIT"])
        self.assertEqual(mail_area(self.sb.work), MESSAGES)
        self.assertEqual(box.remaining(), MESSAGES)


if __name__ == "__main__":
    unittest.main()
