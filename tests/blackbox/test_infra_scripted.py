"""Self-tests of scripted.py: recording, raw bytes, drops, refusing beyond a
count, concurrency, and the POP3, SMTP and NNTP dialogue helpers."""

import poplib
import re
import smtplib
import socket
import threading
import time
import unittest

import scripted
from scripted import (ScriptedServer, delay, drop, expect, read_block, send, send_raw,
                      serve)

TIMEOUT = 5


def connect(server):
    s = socket.create_connection(server.address, timeout=TIMEOUT)
    return s


def recv_all(sock):
    """Everything until the server closes."""
    out = bytearray()
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            out += b"<RST>"
            break
        if not data:
            break
        out += data
    return bytes(out)


class RecordingTest(unittest.TestCase):
    def test_records_lines_raw_bytes_and_what_was_sent(self):
        script = [send("200 hello"), expect("MODE READER"), send("200 ok"),
                  expect(re.compile(r"GROUP \S+")), send("211 0 1 0 x"),
                  expect("QUIT"), send("205 bye")]
        with ScriptedServer(script) as server:
            with connect(server) as c:
                # Pieces that split lines and CR LF pairs arbitrarily, one
                # bare-LF line, and bytes after the last line end.
                for piece in (b"MODE REA", b"DER\r", b"\nGROUP alt.test\r\n",
                              b"QUIT\n", b"tail"):
                    c.sendall(piece)
                got = recv_all(c)
        self.assertEqual(got, b"200 hello\r\n200 ok\r\n211 0 1 0 x\r\n205 bye\r\n")
        conn = server.conn(0)
        self.assertEqual(conn.lines, ["MODE READER", "GROUP alt.test", "QUIT"])
        self.assertEqual(conn.raw, b"MODE READER\r\nGROUP alt.test\r\nQUIT\ntail")
        self.assertEqual(conn.partial, b"tail")
        self.assertFalse(conn.crlf_only)      # the QUIT line came with a bare LF
        self.assertEqual(conn.sent, got)
        self.assertTrue(conn.peer_closed)
        self.assertEqual(server.errors, [])

    def test_lines_sent_after_the_script_ended_are_recorded_too(self):
        with ScriptedServer([send("+OK")]) as server:
            with connect(server) as c:
                self.assertEqual(c.recv(100), b"+OK\r\n")
                c.sendall(b"QUIT\r\n")
                self.assertEqual(recv_all(c), b"")   # the server half-closed
        self.assertEqual(server.lines(0), ["QUIT"])
        self.assertTrue(server.conn(0).crlf_only)

    def test_failed_expectation_is_an_error_and_ends_the_connection(self):
        server = ScriptedServer([send("+OK"), expect("USER kelpie"), send("+OK")])
        with connect(server) as c:
            c.sendall(b"USER other\r\n")
            self.assertEqual(recv_all(c), b"+OK\r\n")
        server.stop()
        self.assertEqual(len(server.errors), 1)
        self.assertIn("expected 'USER kelpie', got 'USER other'", server.errors[0])
        with self.assertRaises(AssertionError):
            server.check()

    def test_strict_context_raises_and_lenient_does_not(self):
        for strict in (True, False):
            with self.subTest(strict=strict):
                def run():
                    with ScriptedServer([expect("HELLO")], strict=strict) as server:
                        with connect(server) as c:
                            c.sendall(b"BYE\r\n")
                            recv_all(c)
                    return server
                if strict:
                    self.assertRaises(AssertionError, run)
                else:
                    self.assertEqual(len(run().errors), 1)

    def test_client_closing_before_an_expected_line_is_an_error(self):
        server = ScriptedServer([send("220 hi"), expect("HELO x")])
        with connect(server) as c:
            c.recv(100)
        server.stop()
        self.assertEqual(len(server.errors), 1)
        self.assertIn("client closed; expected 'HELO x'", server.errors[0])

    def test_silent_client_times_out_the_read(self):
        server = ScriptedServer([expect("X")], timeout=0.2)
        with connect(server) as c:
            self.assertTrue(server.conn(0).wait_ended(TIMEOUT))
        server.stop()
        self.assertEqual(len(server.errors), 1)
        self.assertIn("no line from the client within 0.2 s", server.errors[0])

    def test_read_block_step_compares_the_block(self):
        for sent, ok in ((b"a\r\n..b\r\n.\r\n", True), (b"a\r\nc\r\n.\r\n", False)):
            with self.subTest(sent=sent):
                server = ScriptedServer([expect("DATA"), send("354 go"),
                                         read_block(["a", ".b"]), send("250 OK")])
                with connect(server) as c:
                    c.sendall(b"DATA\r\n")
                    self.assertEqual(c.recv(100), b"354 go\r\n")
                    c.sendall(sent)
                    got = recv_all(c)
                server.stop()
                self.assertEqual(got, b"250 OK\r\n" if ok else b"")
                self.assertEqual(len(server.errors), 0 if ok else 1)

    def test_read_dot_block_unstuffs_and_keeps_bytes(self):
        blocks = []

        def handler(conn):
            blocks.append(conn.read_dot_block())
            blocks.append(conn.read_dot_block(as_bytes=True))
            blocks.append(conn.read_dot_block())   # the client closes inside it

        with ScriptedServer(handler) as server:
            with connect(server) as c:
                c.sendall(b"a\r\n..b\r\n.\r\n"
                          b"x\r\n..\r\n.y\r\n.\r\n"
                          b"unfinished\r\n")
        self.assertEqual(blocks, [["a", ".b"], b"x\r\n.\r\ny\r\n", None])


class SendingTest(unittest.TestCase):
    def test_dot_stuff_table(self):
        cases = [
            (b"a\nb\n", b"a\r\nb\r\n.\r\n"),
            (b"a\r\nb", b"a\r\nb\r\n.\r\n"),          # CR LF in, last line without end
            (b".x\n..y\n.\n", b"..x\r\n...y\r\n..\r\n.\r\n"),
            (b"", b".\r\n"),
            (["h: 1", "", ".sig"], b"h: 1\r\n\r\n..sig\r\n.\r\n"),
        ]
        for data, wire in cases:
            with self.subTest(data=data):
                self.assertEqual(scripted.dot_stuff(data), wire)

    def test_raw_bytes_and_drop_mid_reply(self):
        script = [send_raw(b"+OK 100 octets\r\nFrom: a\r\n"), delay(0.05), drop()]
        with ScriptedServer(script) as server:
            with connect(server) as c:
                got = recv_all(c)
        self.assertEqual(got, b"+OK 100 octets\r\nFrom: a\r\n")
        self.assertTrue(server.conn(0).dropped)

    def test_drop_with_reset(self):
        with ScriptedServer([send("+OK"), expect("STAT"), drop(reset=True)]) as server:
            with connect(server) as c:
                self.assertEqual(c.recv(100), b"+OK\r\n")
                c.sendall(b"STAT\r\n")
                self.assertTrue(server.conn(0).wait_ended(TIMEOUT))
                self.assertEqual(recv_all(c), b"<RST>")

    def test_serve_command_table(self):
        commands = {
            "USER": "+OK",
            "LIST": ["+OK 1 messages:", "1 10", "."],
            "RAW": b"+OK raw\r\n",
            "NOOP x": "+OK exact line first",
            "QUIT": scripted.reply_and_close("+OK bye"),
        }
        with ScriptedServer([send("+OK hi"), serve(commands), send("after")]) as server:
            with connect(server) as c:
                c.sendall(b"user me\r\nLIST\r\nRAW\r\nNOOP x\r\nNOOP\r\nBOGUS 1\r\nQUIT\r\n")
                got = recv_all(c)
        self.assertEqual(got, b"+OK hi\r\n+OK\r\n+OK 1 messages:\r\n1 10\r\n.\r\n"
                              b"+OK raw\r\n+OK exact line first\r\n"
                              b"500 command not recognized\r\n500 command not recognized\r\n"
                              b"+OK bye\r\nafter\r\n")


class ConnectionLimitTest(unittest.TestCase):
    def test_refuse_by_closing_beyond_count(self):
        with ScriptedServer([send("200 welcome")], max_connections=2,
                            refuse_line="400 too many connections") as server:
            got = []
            for _ in range(3):
                with connect(server) as c:
                    got.append(recv_all(c))
        self.assertEqual(got, [b"200 welcome\r\n"] * 2 + [b"400 too many connections\r\n"])
        self.assertEqual((server.accepted, server.refused), (2, 1))

    def test_unlisten_beyond_count_refuses_connects(self):
        with ScriptedServer([send("+OK")], max_connections=1, refuse="unlisten") as server:
            with connect(server) as c:
                self.assertEqual(recv_all(c), b"+OK\r\n")
            self.assertTrue(server.wait_idle(TIMEOUT))
            with self.assertRaises(ConnectionRefusedError):
                connect(server)

    def test_hold_beyond_count_never_answers(self):
        with ScriptedServer([send("+OK")], max_connections=1, refuse="hold") as server:
            with connect(server) as c:
                self.assertEqual(recv_all(c), b"+OK\r\n")
            with connect(server) as c2:          # completes through the backlog
                c2.settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    c2.recv(10)
        self.assertEqual(server.accepted, 1)

    def test_max_concurrent(self):
        release = threading.Event()

        def handler(conn):
            conn.send("+OK")
            release.wait(TIMEOUT)

        with ScriptedServer(handler, max_concurrent=1, refuse_line="-ERR busy") as server:
            first = connect(server)
            self.assertEqual(first.recv(100), b"+OK\r\n")
            with connect(server) as second:
                self.assertEqual(recv_all(second), b"-ERR busy\r\n")
            release.set()
            first.close()
            self.assertTrue(server.wait_idle(TIMEOUT))
            with connect(server) as third:
                self.assertEqual(third.recv(100), b"+OK\r\n")
                release.set()

    def test_per_connection_handlers_and_an_unexpected_connection(self):
        server = ScriptedServer(handlers=[[send("first")], [send("second")]])
        got = []
        for _ in range(3):
            with connect(server) as c:
                got.append(recv_all(c))
        server.stop()
        self.assertEqual(got, [b"first\r\n", b"second\r\n", b""])
        self.assertEqual(len(server.errors), 1)
        self.assertIn("connection 2 was not expected", server.errors[0])


class ConcurrencyTest(unittest.TestCase):
    def test_serves_connections_at_the_same_time(self):
        n = 12
        barrier = threading.Barrier(n, timeout=TIMEOUT)

        def handler(conn):
            line = conn.expect(re.compile(r"HELLO \d+"))
            barrier.wait()       # only passes when all n are being served at once
            conn.send("OK " + line.split()[1])

        results = {}

        def client(i):
            with connect(server) as c:
                c.sendall(b"HELLO %d\r\n" % i)
                results[i] = recv_all(c)

        with ScriptedServer(handler) as server:
            threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(TIMEOUT)
        self.assertEqual(results, {i: b"OK %d\r\n" % i for i in range(n)})
        self.assertEqual(sorted(tuple(c.lines) for c in server.connections),
                         sorted(("HELLO %d" % i,) for i in range(n)))

    def test_stop_ends_a_handler_waiting_for_a_connected_client(self):
        server = ScriptedServer([expect("NEVER")], timeout=30)
        c = connect(server)
        c.sendall(b"PART")                  # a line the client never finishes
        server.conn(0)
        t0 = time.monotonic()
        server.stop(grace=0.1)
        self.assertLess(time.monotonic() - t0, 5)
        c.close()
        # A wait cut short by stop() is no fault of the client.
        self.assertEqual(server.errors, [])
        self.assertEqual((server.lines(0), server.conn(0).partial), ([], b"PART"))
        self.assertTrue(all(not t.is_alive() for t in server._threads))


class DialogueHelperTest(unittest.TestCase):
    MAILS = [b"From: a@x\nSubject: one\n\nbody one\n.dot line\n",
             b"From: b@x\nSubject: two\n\nbody two\n"]

    def test_pop3_mailbox_apop_retr_dele_quit(self):
        box = scripted.Pop3Mailbox(self.MAILS, apop_stamp="<1.2@kelpie.test>")
        with ScriptedServer(box.handler) as server:
            p = poplib.POP3(*server.address, timeout=TIMEOUT)
            self.assertTrue(p.getwelcome().endswith(b"<1.2@kelpie.test>"))
            p.apop("kelpie", "kelpiepw")
            self.assertEqual(p.stat(), (2, sum(box.wire_size(m) for m in self.MAILS)))
            resp, lines, _ = p.retr(1)
            self.assertEqual(lines, [b"From: a@x", b"Subject: one", b"", b"body one",
                                     b".dot line"])
            p.dele(1)
            p.quit()
            # A session without QUIT deletes nothing.
            p = poplib.POP3(*server.address, timeout=TIMEOUT)
            p.user("kelpie")
            p.pass_("kelpiepw")
            self.assertEqual(p.stat()[0], 1)
            p.dele(1)
            p.file.close()
            p.sock.close()
        self.assertEqual(box.deleted, [1])
        self.assertEqual(box.remaining(), [self.MAILS[1]])
        self.assertIn("APOP kelpie ", server.lines(0)[0])

    def test_pop3_mailbox_refuses_a_wrong_digest(self):
        box = scripted.Pop3Mailbox(self.MAILS, apop_stamp="<1.2@kelpie.test>")
        with ScriptedServer(box.handler) as server:
            p = poplib.POP3(*server.address, timeout=TIMEOUT)
            with self.assertRaises(poplib.error_proto):
                p.apop("kelpie", "wrong")
            p.quit()

    def test_smtp_sink_keeps_bytes(self):
        sink = scripted.SmtpSink(reject_rcpt={"nobody@x"})
        msg = b"From: me@x\r\nTo: you@x\r\n\r\n.leading dot\r\nend\r\n"
        with ScriptedServer(sink.handler) as server:
            s = smtplib.SMTP(*server.address, timeout=TIMEOUT)
            refused = s.sendmail("me@x", ["you@x", "nobody@x"], msg)
            s.quit()
        self.assertEqual(list(refused), ["nobody@x"])
        self.assertEqual(len(sink.messages), 1)
        m = sink.messages[0]
        self.assertEqual((m["mail_from"], m["rcpt_tos"], m["data"]), ("me@x", ["you@x"], msg))

    def test_nntp_server_group_article_post_and_auth(self):
        art = b"From: t@x\nMessage-ID: <a1@x>\nSubject: s\n\n.dot\nbody\n"
        news = scripted.NntpNewsServer({"alt.test": [art, None], "alt.empty": []},
                                       user="kelpie", password="kelpiepw")
        with ScriptedServer(news.handler) as server:
            with connect(server) as c:
                f = c.makefile("rb")

                def cmd(line):
                    c.sendall(line.encode() + b"\r\n")
                    return f.readline().rstrip(b"\r\n").decode()

                def block():
                    out = []
                    while (ln := f.readline().rstrip(b"\r\n")) != b".":
                        out.append(ln)
                    return out

                self.assertTrue(f.readline().startswith(b"200 "))
                self.assertEqual(cmd("GROUP alt.test"), "480 Authentication required for command")
                self.assertEqual(cmd("AUTHINFO USER kelpie"), "381 Enter password")
                self.assertEqual(cmd("AUTHINFO PASS kelpiepw"), "281 Authentication succeeded")
                self.assertEqual(cmd("GROUP alt.test"), "211 1 1 1 alt.test")
                self.assertEqual(cmd("GROUP alt.empty"), "211 0 1 0 alt.empty")
                self.assertEqual(cmd("GROUP alt.test"), "211 1 1 1 alt.test")
                self.assertEqual(cmd("ARTICLE 1"), "220 1 <a1@x> article")
                self.assertEqual(block(), [b"From: t@x", b"Message-ID: <a1@x>", b"Subject: s",
                                           b"", b"..dot", b"body"])
                self.assertEqual(cmd("ARTICLE 2"), "423 No such article number 2")
                self.assertEqual(cmd("IHAVE <a1@x>"), "435 Duplicate")
                self.assertTrue(cmd("POST").startswith("340 "))
                c.sendall(b"Newsgroups: alt.test\r\nMessage-ID: <p1@x>\r\n\r\n..sig\r\n.\r\n")
                self.assertEqual(f.readline(), b"240 Article received <p1@x>\r\n")
                self.assertEqual(cmd("QUIT"), "205 Bye!")
                f.close()
        self.assertEqual(news.posted,
                         [b"Newsgroups: alt.test\r\nMessage-ID: <p1@x>\r\n\r\n.sig\r\n"])


if __name__ == "__main__":
    unittest.main()
