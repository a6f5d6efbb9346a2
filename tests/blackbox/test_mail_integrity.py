"""Black-box tests of what mail reception leaves behind on a bad day: the
stored bytes of odd messages, a connection that drops at the end of a
message, a kill during the copy of a large message, a full disk. Every
packet left behind must parse whole, frame by frame."""

import os
import shutil
import signal
import subprocess
import unittest

from kelpietest import (find_nocase, frame, packet_messages, read_areas, read_framed,
                        sandbox)
from scripted import Pop3Mailbox, ScriptedServer, expect, send, send_raw

LOGIN = ["USER kelpie", "PASS kelpiepw", "STAT"]


def login_script(count, octets=100):
    return [send("+OK ready"), expect("USER kelpie"), send("+OK"),
            expect("PASS kelpiepw"), send("+OK Logged in."),
            expect("STAT"), send("+OK %d %d" % (count, octets))]


def mail_area(sb):
    areas = [a for a in read_areas(sb.work) if a[1:] == ("Email", "bn")]
    return read_framed(find_nocase(sb.work, areas[0][0] + ".MSG")) if areas else []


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
        self.assertEqual(mail_area(self.sb), want)
        self.assertEqual(box.remaining(), [])

    def test_a_dot_before_the_drop_is_no_end_of_message(self):
        # "+OK", "line one", then "." as the last bytes: the message is
        # broken, so nothing is stored, nothing deleted, and the run fails.
        for tail in (b".", b"line t"):
            with self.subTest(tail=tail):
                script = login_script(1) + [
                    expect("RETR 1"), send_raw(b"+OK\r\nline one\r\n" + tail)]
                with ScriptedServer(script) as server:
                    r = self.run_kelpie(server)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(server.all_lines(), LOGIN + ["RETR 1"])
                self.assertEqual(mail_area(self.sb), [])
                self.assertIn("doPOP3: cleanUp: ", r.err)
