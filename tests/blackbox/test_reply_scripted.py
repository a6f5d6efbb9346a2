"""kelpie -s against scripted SMTP and NNTP servers: what the gateway and
each news server receive, what stays in the packet directory, the log lines
and the exit code."""

import os
import signal
import threading
import unittest

from kelpietest import crlf, frame, sandbox, unused_port, wait_for
from scripted import NntpNewsServer, ScriptedServer, SmtpSink

NEWSREADER = b"X-Newsreader: Kelpie v1.2.9.29Beta [95/NT]\r\n"

MAIL_A = (b"From: Kelpie User <user@kelpie.test>\r\n"
          b"To: alice@example.org,\r\n"
          b"\tbob@example.org (Bob)\r\n"
          b"Subject: folded\r\n"
          b"\r\n"
          b"first\r\n"
          b".\r\n"
          b".dot\r\n")
MAIL_B = (b"From: user@kelpie.test\n"
          b"To: carol@example.org\n"
          b"Cc: Dave <dave@example.org>\n"
          b"Subject: plain\n"
          b"\n"
          b"last line without end")
MAIL_C = b"From: user@kelpie.test\nTo: erin@example.org\nSubject: batch\n\nbatch mail\n"
MAIL_BCC = (b"From: user@kelpie.test\r\nTo: alice@example.org\r\n"
            b"Bcc: hidden@example.org,\r\n secret@example.org\r\nSubject: bcc\r\n"
            b"\r\nBcc: in the body stays\r\n")


def article(n, group="alt.test", mid=True):
    head = b"From: user@kelpie.test\nNewsgroups: %s\nSubject: art %d\n" % (
        group.encode(), n)
    if mid:
        head += b"Message-ID: <art%d@kelpie.test>\n" % n
    return head + b"\nbody %d\n" % n


def batch(messages, word=b"rnews"):
    return b"".join(b"#! %s %d\n" % (word, len(m)) + m for m in messages)


def smtp_wire(message):
    """What the gateway gets as DATA for message: CR LF lines, the
    X-Newsreader line before the empty line, the stuffing undone by the
    reader (read_dot_block)."""
    text = message.replace(b"\r\n", b"\n")
    head, _, body = text.partition(b"\n\n")
    lines = body.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    body = b"".join(ln + b"\r\n" for ln in lines)
    return head.replace(b"\n", b"\r\n") + b"\r\n" + NEWSREADER + b"\r\n" + body


def nntp_wire(message):
    text = message.replace(b"\r\n", b"\n")
    head, _, body = text.partition(b"\n\n")
    lines = body.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return (head.replace(b"\n", b"\r\n") + b"\r\n" + NEWSREADER + b"\r\n"
            + b"".join(ln + b"\r\n" for ln in lines))


class SendTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)

    def kelpie(self, *args, env=None, timeout=60):
        return self.sb.run("kelpie", "-s", *args, env=env, timeout=timeout)

    def left(self):
        """The reply files still in the packet directory (without the
        status report's AREAS and STSMAIL.MSG)."""
        return [f for f in self.sb.files() if f not in ("AREAS", "STSMAIL.MSG")]

    def replies(self, text):
        self.sb.write("REPLIES", text)


class WholePacket(SendTest):
    def test_mail_and_news_in_both_forms(self):
        sink, news = SmtpSink(), NntpNewsServer()
        self.replies("MAIL\tmail\tbn\nBATCH\tmail\tu\nNEWS\tnews\tu\nBNEWS\tnews\tB\n")
        self.sb.write("MAIL.MSG", frame([MAIL_A, MAIL_B]))
        self.sb.write("batch.msg", batch([MAIL_C], b"rmail"))
        self.sb.write("NEWS.MSG", batch([article(1), article(2)]))
        self.sb.write("BNEWS.MSG", frame([article(3).replace(b"\n", b"\r\n")]))
        with ScriptedServer(sink.handler) as smtp, ScriptedServer(news.handler) as nntp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port,
                            "nntp://127.0.0.1:%d" % nntp.port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([(m["mail_from"], m["rcpt_tos"]) for m in sink.messages],
                         [("user@kelpie.test", ["alice@example.org", "bob@example.org"]),
                          ("user@kelpie.test", ["carol@example.org", "dave@example.org"]),
                          ("user@kelpie.test", ["erin@example.org"])])
        self.assertEqual([m["data"] for m in sink.messages],
                         [smtp_wire(MAIL_A), smtp_wire(MAIL_B), smtp_wire(MAIL_C)])
        self.assertEqual(news.posted, [nntp_wire(article(n)) for n in (1, 2, 3)])
        self.assertEqual(self.left(), [])
        out = r.out
        for line in ("kelpie: connected to smtp gateway 127.0.0.1\n",
                     "kelpie: connected to news server 127.0.0.1 (post)\n",
                     "kelpie: mailing from user@kelpie.test\n",
                     "kelpie: mailing to bob@example.org\n",
                     "kelpie: posting article to alt.test\n",
                     "    posted to 127.0.0.1\n"):
            self.assertIn(line, out)

    def test_blind_copies_get_the_mail_without_their_header(self):
        sink = SmtpSink()
        self.replies("MAIL\tmail\tbn\n")
        self.sb.write("MAIL.MSG", frame([MAIL_BCC]))
        with ScriptedServer(sink.handler) as smtp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sink.messages[0]["rcpt_tos"],
                         ["alice@example.org", "hidden@example.org", "secret@example.org"])
        self.assertEqual(sink.messages[0]["data"],
                         b"From: user@kelpie.test\r\nTo: alice@example.org\r\n"
                         b"Subject: bcc\r\n" + NEWSREADER +
                         b"\r\nBcc: in the body stays\r\n")

    def test_empty_replies_opens_and_closes_the_links(self):
        sink, news = SmtpSink(), NntpNewsServer()
        self.replies("")
        with ScriptedServer(sink.handler) as smtp, ScriptedServer(news.handler) as nntp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port,
                            "nntp://127.0.0.1:%d" % nntp.port)
            # The servers may still be reading what kelpie sent last.
            self.assertTrue(wait_for(lambda: smtp.lines(0)[-1:] == ["QUIT"]),
                            smtp.lines(0))
            self.assertTrue(wait_for(lambda: nntp.lines(0) == ["QUIT"]), nntp.lines(0))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.left(), [])

    def test_missing_replies_is_nothing_to_send(self):
        # No REPLIES: nothing is queued, which is no failure and no report.
        r = self.kelpie("smtp://127.0.0.1:%d" % unused_port())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "kelpie: nothing to send (no file replies)\n")
        self.assertEqual(self.sb.files(), [])
        r = self.kelpie("-M")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.sb.files(), ["AREAS", "STSMAIL.MSG"])

    def test_unreadable_replies_fails(self):
        os.symlink("REPLIES", os.path.join(self.sb.work, "REPLIES"))
        r = self.kelpie("smtp://127.0.0.1:%d" % unused_port())
        self.assertEqual(r.code, 1)
        self.assertIn("kelpie: can't open file replies\n", r.out)
        self.assertNotIn("smtp gateway", r.out)
        os.unlink(os.path.join(self.sb.work, "REPLIES"))
        os.mkdir(os.path.join(self.sb.work, "REPLIES"))
        r = self.kelpie(env={"MAILER": "cat"})
        self.assertEqual(r.code, 1)
        self.assertIn("kelpie: can't open file replies\n", r.out)
        self.assertEqual(self.left(), ["REPLIES"])

    def test_read_only_keeps_everything(self):
        sink = SmtpSink()
        self.replies("MAIL\tmail\tb\n")
        self.sb.write("MAIL.MSG", frame([MAIL_C]))
        with ScriptedServer(sink.handler) as smtp:
            r = self.kelpie("-r", "smtp://127.0.0.1:%d" % smtp.port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(sink.messages), 1)
        self.assertEqual(self.left(), ["MAIL.MSG", "REPLIES"])


class RepliesLines(SendTest):
    def test_skipped_refused_and_missing_lines(self):
        sink = SmtpSink()
        self.replies(crlf("X mail m\nY post u\nGONE\tmail\tb\n../up\tmail\tb\n"
                          "Z post b\n"))
        self.sb.write("X.MSG", frame([MAIL_C]))
        self.sb.write("Y.MSG", frame([MAIL_C]))
        self.sb.write("Z.MSG", frame([MAIL_C]))
        with ScriptedServer(sink.handler) as smtp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
        self.assertIn("kelpie: reply type m not supported: X mail m\n", r.out)
        self.assertIn("kelpie: bad reply kind post in: Y post u\n", r.out)
        self.assertIn("kelpie: cannot open file GONE.MSG\n", r.out)
        self.assertIn("kelpie: ill file name in REPLIES line: ../up\tmail\tb\n", r.out)
        # Z is binary mail whatever its kind says; the ill name fails the run.
        self.assertEqual(len(sink.messages), 1)
        self.assertEqual(r.code, 1)
        self.assertEqual(self.left(), ["REPLIES", "X.MSG", "Y.MSG"])
        # What is left to send, and nothing else, stays listed.
        self.assertEqual(self.sb.read("REPLIES"),
                         crlf("X mail m\nY post u\n../up\tmail\tb\n").encode())

    def test_message_file_that_cannot_be_opened_stays_queued(self):
        # Only a file that is not there counts as sent; a loop of links
        # (as a file the user may not read) keeps its reply.
        self.replies("LOOP\tmail\tb\n")
        os.symlink("LOOP.MSG", os.path.join(self.sb.work, "LOOP.MSG"))
        r = self.kelpie(env={"MAILER": "cat >/dev/null"})
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: cannot open file LOOP.MSG: Too many levels of symbolic links\n",
                      r.out)
        self.assertEqual(self.left(), ["LOOP.MSG", "REPLIES"])
        self.assertEqual(self.sb.read("REPLIES"), b"LOOP\tmail\tb\n")

    def test_unsupported_lines_stay_queued(self):
        for line in ("X mail m\n", "X mial u\n"):
            with self.subTest(line=line):
                self.replies(line)
                self.sb.write("X.MSG", frame([MAIL_C]))
                r = self.kelpie()
                self.assertEqual(r.code, 1, r)
                self.assertEqual(self.left(), ["REPLIES", "X.MSG"])
                self.assertEqual(self.sb.read("REPLIES"), line.encode())

    def test_blank_lines_are_passed_over(self):
        sink = SmtpSink()
        self.replies("A\tmail\tb\r\n\r\n  \t\nB\tmail\tb\n\n")
        self.sb.write("A.MSG", frame([MAIL_C]))
        self.sb.write("B.MSG", frame([MAIL_C]))
        with ScriptedServer(sink.handler) as smtp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(sink.messages), 2)
        self.assertEqual(self.left(), [])

    def test_malformed_line_ends_the_run(self):
        # What was sent before it leaves REPLIES; the line itself and all
        # after it stay as they are.
        sink = SmtpSink()
        self.replies("A\tmail\tb\r\nB mail\r\nC\tmail\tb\r\n")
        self.sb.write("A.MSG", frame([MAIL_C]))
        self.sb.write("C.MSG", frame([MAIL_C]))
        with ScriptedServer(sink.handler) as smtp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
        self.assertEqual(r.code, 1)
        self.assertIn("kelpie: malformed REPLIES line: B mail\n", r.out)
        self.assertEqual(len(sink.messages), 1)
        self.assertEqual(self.left(), ["C.MSG", "REPLIES"])
        self.assertEqual(self.sb.read("REPLIES"), b"B mail\r\nC\tmail\tb\r\n")

    def test_malformed_batches(self):
        news = NntpNewsServer()
        self.replies("M\tmail\tu\nN\tnews\tu\n")
        self.sb.write("M.MSG", b"\n" + batch([MAIL_C]))
        self.sb.write("N.MSG", batch([article(1)], b"rmail"))
        with ScriptedServer(news.handler) as nntp:
            r = self.kelpie("nntp://127.0.0.1:%d" % nntp.port, env={"MAILER": "cat"})
        self.assertEqual(r.out.count("kelpie: malformed reply file\n"), 2, r)
        self.assertEqual(r.code, 1)
        self.assertEqual(self.left(), ["M.MSG", "N.MSG", "REPLIES"])

    def test_truncated_message_is_kept(self):
        # A length past the end of the file, also one so near the largest
        # number that adding the position to it would overflow.
        huge = b"#! rmail 9223372036854775800\n" + MAIL_C
        for form, data in (("b", frame([MAIL_C])[:-5]), ("u", huge),
                           ("u", b"#! rmail 9223372036854775807\n" + MAIL_C)):
            with self.subTest(data=data[:30]):
                sink = SmtpSink()
                self.replies("M\tmail\t%s\n" % form)
                self.sb.write("M.MSG", data)
                with ScriptedServer(sink.handler) as smtp:
                    r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
                self.assertEqual(r.code, 1)
                self.assertIn("kelpie: ill reply file: M.MSG\n", r.out)
                self.assertEqual(sink.messages, [])
                self.assertEqual(self.left(), ["M.MSG", "REPLIES"])

    def test_group_syntax(self):
        # A group's name gets no RCPT, each of its members one.
        mail = (b"From: user@kelpie.test\nTo: undisclosed-recipients:;\n"
                b"Cc: Friends: a@x.example, \"B, b\" <b@y.example>,\n\tc@z.example;, d@w.example\n"
                b"Bcc: e@v.example\nSubject: group\n\nhi\n")
        sink = SmtpSink()
        self.replies("M\tmail\tb\n")
        self.sb.write("M.MSG", frame([mail]))
        with ScriptedServer(sink.handler) as smtp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([m["rcpt_tos"] for m in sink.messages],
                         [["a@x.example", "b@y.example", "c@z.example", "d@w.example",
                           "e@v.example"]])

    def test_headers_end_with_their_message(self):
        # The last header line of a mail has no line feed: neither the
        # recipients nor the MAILER's "mailing to" read on into the next.
        first = b"From: al@a.example\nTo: bob@b.example"
        second = b"From: carol@c.example\nTo: dan@d.example\n\nhi\n"
        cases = [("u", b"#! rmail %d\n" % len(first) + first
                  + b"#! rmail %d\n" % len(second) + second),
                 ("b", frame([first, second]))]
        for form, data in cases:
            with self.subTest(form=form):
                sink = SmtpSink()
                self.replies("M\tmail\t%s\n" % form)
                self.sb.write("M.MSG", data)
                with ScriptedServer(sink.handler) as smtp:
                    r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
                self.assertEqual(r.code, 0, r)
                self.assertEqual([(m["mail_from"], m["rcpt_tos"]) for m in sink.messages],
                                 [("al@a.example", ["bob@b.example"]),
                                  ("carol@c.example", ["dan@d.example"])])
                self.sb.write("M.MSG", data)
                self.replies("M\tmail\t%s\n" % form)
                r = self.kelpie(env={"MAILER": "cat >/dev/null"})
                self.assertIn("kelpie: mailing to bob@b.example\nkelpie: mailing to "
                              "dan@d.example\n", r.out)

    def test_unreadable_message_file_is_kept(self):
        # A file that opens but cannot be read (a directory stands in for a
        # failing disk): what it holds was never sent, so it and REPLIES stay.
        sink, news = SmtpSink(), NntpNewsServer()
        self.replies("BAD\tmail\tb\nBADNEWS\tnews\tu\nGOOD\tmail\tb\n")
        os.mkdir(os.path.join(self.sb.work, "BAD.MSG"))
        os.mkdir(os.path.join(self.sb.work, "BADNEWS.MSG"))
        self.sb.write("GOOD.MSG", frame([MAIL_C]))
        with ScriptedServer(sink.handler) as smtp, ScriptedServer(news.handler) as nntp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port,
                            "nntp://127.0.0.1:%d" % nntp.port)
        self.assertEqual(r.code, 1, r)
        for name in ("BAD.MSG", "BADNEWS.MSG"):
            self.assertIn("kelpie: cannot open file %s: Is a directory\n" % name, r.out)
        self.assertEqual(len(sink.messages), 1)
        self.assertEqual(self.left(), ["BAD.MSG", "BADNEWS.MSG", "REPLIES"])


def smtp_script(drop_at=None, refuse=None, hang_at=None):
    """A gateway handler: drop_at ends the connection when that command
    (or "TEXT": inside the message text) arrives; refuse maps a command to
    its negative answer; hang_at never answers that command."""
    refuse = refuse or {}

    def handler(conn):
        conn.send("220 test")
        while True:
            line = conn.readline()
            if line is None:
                return
            if line == drop_at or (hang_at and line == hang_at):
                if line == hang_at:
                    conn.readline(timeout=60)
                conn.drop()
            if line in refuse:
                conn.send(refuse[line])
            elif line == "DATA":
                conn.send("354 go")
                if drop_at == "TEXT":
                    conn.readline()
                    conn.drop()
                conn.read_dot_block()
                conn.send("250 queued")
            elif line == "QUIT":
                conn.send("221 bye")
                return
            else:
                conn.send("250 ok")
    return handler


class GatewayFailures(SendTest):
    def two_mail_files(self):
        self.replies("ONE\tmail\tb\nTWO\tmail\tb\n")
        self.sb.write("ONE.MSG", frame([MAIL_C]))
        self.sb.write("TWO.MSG", frame([MAIL_B]))

    def test_drop_mid_data_keeps_the_mail_and_reconnects(self):
        self.two_mail_files()
        sink = SmtpSink()
        with ScriptedServer(handlers=[smtp_script(drop_at="TEXT"), sink.handler]) as smtp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
        self.assertEqual(r.code, 1)
        self.assertIn("Expecting SMTP 250 reply, got nothing\n"
                      "kelpie: cannot deliver mail\nkelpie: reconnecting...\n", r.out)
        self.assertEqual([m["rcpt_tos"] for m in sink.messages],
                         [["carol@example.org", "dave@example.org"]])
        self.assertEqual(self.left(), ["ONE.MSG", "REPLIES"])

    def test_refused_recipient_keeps_the_mail(self):
        # The refused mail's transaction ends with RSET, not DATA; the next
        # mail goes over the same connection.
        self.two_mail_files()
        sink = SmtpSink(reject_rcpt={"erin@example.org"})
        with ScriptedServer(sink.handler) as smtp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
            self.assertEqual(smtp.lines(0)[1:5], ["MAIL FROM:<user@kelpie.test>",
                                                  "RCPT TO:<erin@example.org>", "RSET",
                                                  "MAIL FROM:<user@kelpie.test>"])
            self.assertEqual(len(smtp.connections), 1)
        self.assertEqual(r.code, 1)
        self.assertIn("kelpie: recipient erin@example.org rejected\n", r.out)
        self.assertIn("kelpie: problem transmitting mail with subject\n\tbatch\n", r.out)
        self.assertNotIn("reconnecting", r.out)
        self.assertEqual([m["rcpt_tos"] for m in sink.messages],
                         [["carol@example.org", "dave@example.org"]])
        self.assertEqual(self.left(), ["ONE.MSG", "REPLIES"])

    def test_refused_final_reply_keeps_the_file(self):
        self.replies("ONE\tmail\tb\n")
        self.sb.write("ONE.MSG", frame([MAIL_C, MAIL_B]))
        with ScriptedServer(smtp_script(refuse={"MAIL FROM:<user@kelpie.test>":
                                                "451 later"})) as smtp:
            r = self.kelpie("smtp://127.0.0.1:%d" % smtp.port)
            # A failed mail holds back nothing after it.
            self.assertEqual(smtp.lines(0)[1:], ["MAIL FROM:<user@kelpie.test>"] * 2 + ["QUIT"])
        self.assertEqual(r.code, 1)
        self.assertNotIn("reconnecting", r.out)
        self.assertEqual(self.left(), ["ONE.MSG", "REPLIES"])

    def test_unreachable_gateway_and_no_gateway(self):
        self.two_mail_files()
        r = self.kelpie("smtp://127.0.0.1:%d" % unused_port())
        self.assertEqual(r.code, 1)
        self.assertIn("kelpie: cannot connect to smtp gateway 127.0.0.1\n", r.out)
        self.assertEqual(self.left(), ["ONE.MSG", "REPLIES", "TWO.MSG"])
        r = self.kelpie()
        self.assertEqual(r.code, 1)
        self.assertEqual(self.left(), ["ONE.MSG", "REPLIES", "TWO.MSG"])

    def test_silent_gateway_interrupted_keeps_everything(self):
        self.two_mail_files()
        with ScriptedServer(smtp_script(hang_at="MAIL FROM:<user@kelpie.test>"),
                            timeout=60) as smtp:
            run = self.sb.start("kelpie", "-s", "smtp://127.0.0.1:%d" % smtp.port)
            conn = smtp.conn(0)
            self.assertTrue(wait_for(lambda: "MAIL FROM:<user@kelpie.test>" in conn.lines))
            run.signal(signal.SIGINT)
            r = run.wait(timeout=30)
        self.assertEqual(r.code, 1)
        self.assertEqual(self.left(), ["ONE.MSG", "REPLIES", "TWO.MSG"])


def news_script(post_replies):
    """A news server whose n-th POST (counting from 0) is answered by
    post_replies[n]: "drop" (close before answering), "drop-text" (close
    after the first text line), a "3xx ..." line then "2xx/4xx ..." after the
    text ("340 go|441 no"), or one line (a refusal of POST itself)."""
    def handler(conn):
        conn.send("200 ready")
        n = 0
        while True:
            line = conn.readline()
            if line is None:
                return
            if line == "QUIT":
                conn.send("205 bye")
                return
            reply = post_replies[n] if n < len(post_replies) else "340 go|240 ok"
            n += 1
            if reply == "drop":
                conn.drop()
            if reply == "drop-text":
                conn.send("340 go")
                conn.readline()
                conn.drop()
            first, _, final = reply.partition("|")
            conn.send(first)
            if final:
                conn.read_dot_block()
                conn.send(final)
    return handler


class NewsFailures(SendTest):
    def three_articles(self):
        self.replies("NEWS\tnews\tu\n")
        self.sb.write("NEWS.MSG", batch([article(1), article(2), article(3)]))

    def test_refusals_go_to_the_second_server(self):
        self.three_articles()
        second = NntpNewsServer()
        first = news_script(["340 go|441 437 Unwanted group",
                             "340 go|441 posting failed", "440 posting not allowed"])
        with ScriptedServer(first) as a, ScriptedServer(second.handler) as b:
            r = self.kelpie("nntp://127.0.0.1:%d" % a.port, "nntp://localhost:%d" % b.port)
        # Both servers are connected at the start, each by its own thread,
        # which logs when its connection is up: that line may come before,
        # between or after the reports of the first articles.
        connected = ["kelpie: connected to news server %s (post)\n" % host
                     for host in ("127.0.0.1", "localhost")]
        reports = r.out
        for line in connected:
            self.assertEqual(reports.count(line), 1, r)
            reports = reports.replace(line, "")
        self.assertIn("    cannot post article to 127.0.0.1:\n"
                      "\tPOST:  article not accepted by server; not posted\n"
                      "\t(441 posting failed)\n    posted to localhost\n", reports)
        self.assertIn("    cannot post article to 127.0.0.1:\n"
                      "\tPOST:  440 posting not allowed\n", reports)
        # A rejection (437) quoted behind 441 is a refusal like any other:
        # the article goes to the next server. A refused POST command gives
        # the first server up.
        self.assertEqual(second.posted, [nntp_wire(article(n)) for n in (1, 2, 3)])
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.left(), [])

    def test_dropped_server_is_given_up(self):
        self.three_articles()
        second = NntpNewsServer()
        with ScriptedServer(news_script(["drop-text"])) as a, \
                ScriptedServer(second.handler) as b:
            r = self.kelpie("nntp://127.0.0.1:%d" % a.port, "nntp://localhost:%d" % b.port)
        self.assertEqual(second.posted, [nntp_wire(article(n)) for n in (1, 2, 3)])
        self.assertEqual(r.out.count("    cannot post article to 127.0.0.1:\n\tnot connected\n"),
                         2, r)
        self.assertEqual(r.code, 0, r)

    def test_article_refused_everywhere_keeps_its_file(self):
        # Whatever a 441 quotes, an article that no server took stays queued;
        # only a duplicate (the server has it already) counts as posted.
        cases = [("441 no", False), ("441 437 Unwanted group", False),
                 ("441 posting failed (code 435)", False),
                 ("441 435 Duplicate", True)]
        for answer, is_posted in cases:
            with self.subTest(answer=answer):
                self.sb = sandbox(self)
                self.three_articles()
                with ScriptedServer(news_script(["340 go|240 ok", "340 go|" + answer,
                                                 "340 go|240 ok"])) as a:
                    r = self.kelpie("nntp://127.0.0.1:%d" % a.port)
                    posted = [ln for ln in a.lines(0) if ln.startswith("Subject:")]
                self.assertEqual(posted, ["Subject: art 1", "Subject: art 2",
                                          "Subject: art 3"])
                self.assertEqual(r.out.count("    posted to 127.0.0.1\n"),
                                 3 if is_posted else 2, r)
                self.assertEqual(r.code, 0 if is_posted else 1, r)
                self.assertEqual(self.left(), [] if is_posted else
                                 ["NEWS.MSG", "REPLIES", "replies.sent"])

    def test_ihave_push(self):
        self.replies("NEWS\tnews\tB\n")
        self.sb.write("NEWS.MSG", frame([article(1), article(2, mid=False), article(3)]))
        news = NntpNewsServer()
        dup = [b"Message-ID: <art3@kelpie.test>\n\nx\n"]
        news.groups["alt.test"] = dup
        with ScriptedServer(news.handler) as nntp:
            r = self.kelpie("-S", "0", "nntp://127.0.0.1:%d" % nntp.port)
            ihaves = [ln for ln in nntp.lines(0) if ln.startswith("IHAVE")]
        self.assertEqual(ihaves, ["IHAVE <art1@kelpie.test>", "IHAVE <art3@kelpie.test>"])
        self.assertEqual(news.offered, [nntp_wire(article(1))])
        self.assertIn("IHAVE:  article has no Message-ID", r.out)
        self.assertEqual(r.out.count("    pushed to 127.0.0.1\n"), 2)
        self.assertEqual(r.code, 1)
        self.assertEqual(self.left(), ["NEWS.MSG", "REPLIES", "replies.sent"])

    def test_no_news_server(self):
        self.three_articles()
        r = self.kelpie()
        self.assertIn("kelpie: cannot transmit news:  no news server defined\n", r.out)
        self.assertEqual(r.code, 1)
        self.assertEqual(self.left(), ["NEWS.MSG", "REPLIES"])


def peak_rss_kib(pid):
    """VmHWM of a running process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class EndlessAnswer(SendTest):
    def test_an_endless_gateway_reply_ends_the_run_in_little_memory(self):
        # Endless replies to HELO (short lines: the line bound) and to the
        # EHLO of a login (long lines: the byte bound). A news server that
        # greets only when told to holds kelpie alive after the SMTP part,
        # so that its peak memory can be read.
        for user, chars in ((None, 60), ("jo:pw@", 4000)):
            with self.subTest(user=user):
                self.replies("MAIL\tmail\tb\nNEWS\tnews\tu\n")
                self.sb.write("MAIL.MSG", frame([MAIL_C]))
                self.sb.write("NEWS.MSG", batch([article(1)]))
                ended, release = threading.Event(), threading.Event()
                news = NntpNewsServer()
                chunk = ("250-" + "k" * chars + "\r\n") * 64

                def endless(conn):
                    try:
                        conn.send("220 test")
                        conn.readline()  # HELO or EHLO
                        while True:
                            conn.send_raw(chunk)
                    finally:
                        ended.set()

                def held(conn):
                    release.wait(60)
                    news.handler(conn)

                with ScriptedServer(endless) as smtp, ScriptedServer(held) as nntp:
                    run = self.sb.start("kelpie", "-s", "smtp://%s127.0.0.1:%d"
                                        % (user or "", smtp.port),
                                        "nntp://127.0.0.1:%d" % nntp.port)
                    try:
                        self.assertTrue(ended.wait(60))
                        peak = peak_rss_kib(run.pid)
                    finally:
                        release.set()
                    r = run.wait()
                self.assertLess(peak, 64 * 1024)
                self.assertEqual(r.code, 1, r)
                self.assertIn("kelpie: smtp gateway 127.0.0.1 sent a reply of more than "
                              "1000 lines or 1048576 bytes\n", r.out)
                self.assertNotIn("cannot connect to smtp gateway", r.out)
                self.assertIn("    posted to 127.0.0.1\n", r.out)
                self.assertIn("MAIL.MSG", self.left())


class Commands(SendTest):
    def test_mailer_and_poster_get_the_exact_bytes(self):
        self.replies("MAIL\tmail\tb\nNEWS\tnews\tu\n")
        # The command gets Bcc as it is: it strips it itself.
        self.sb.write("MAIL.MSG", frame([MAIL_A, MAIL_B, MAIL_BCC]))
        self.sb.write("NEWS.MSG", batch([article(1)]))
        out = os.path.join(self.sb.path, "out")
        os.mkdir(out)
        cmd = "cat >> '%s/%%s'; echo end >> '%s/%%s'" % (out, out)
        r = self.kelpie(env={"MAILER": cmd % ("mail", "mail"),
                             "POSTER": cmd % ("news", "news")})
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: environmment variable MAILER has the value '%s'\n"
                      % (cmd % ("mail", "mail")), r.out)
        self.assertIn("kelpie: mailing to alice@example.org,\n", r.out)
        with open(os.path.join(out, "mail"), "rb") as f:
            self.assertEqual(f.read(), MAIL_A + b"end\n" + MAIL_B + b"end\n"
                             + MAIL_BCC + b"end\n")
        with open(os.path.join(out, "news"), "rb") as f:
            self.assertEqual(f.read(), article(1) + b"end\n")
        self.assertEqual(self.left(), [])

    def test_failing_commands_keep_the_replies(self):
        big = MAIL_C + b"x" * 300000 + b"\n"
        for cmd, why in (("exit 3", "failed with status 3"),
                         ("kill -TERM $$", "failed with status 143"),
                         ("no-such-command-here", "failed with status 127"),
                         ("head -c 10 >/dev/null", "did not read the whole message")):
            with self.subTest(cmd):
                self.replies("MAIL\tmail\tb\n")
                self.sb.write("MAIL.MSG", frame([big]))
                r = self.kelpie(env={"MAILER": cmd})
                self.assertEqual(r.code, 1, r)
                self.assertIn("kelpie: reply command %s %s\n" % (cmd, why), r.out)
                self.assertEqual(self.left(), ["MAIL.MSG", "REPLIES"])

    def test_signal_while_a_command_reads_ends_it_before_it_delivers(self):
        # Like sendmail -t, the command takes its input as the message once
        # the input ends: had it seen the end early, after kelpie was gone,
        # it would deliver the part that was in the pipe.
        big = MAIL_C + b"x" * 300000 + b"\n"
        self.replies("MAIL\tmail\tb\n")
        self.sb.write("MAIL.MSG", frame([big]))
        pidfile = os.path.join(self.sb.path, "pid")
        delivered = os.path.join(self.sb.path, "delivered")
        cmd = ("echo $$ > '%s.new' && mv '%s.new' '%s'; sleep 2; "
               "cat > '%s.part' && mv '%s.part' '%s'"
               % (pidfile, pidfile, pidfile, delivered, delivered, delivered))
        run = self.sb.start("kelpie", "-s", env={"MAILER": cmd})
        self.assertTrue(wait_for(lambda: os.path.exists(pidfile), timeout=30))
        with open(pidfile) as f:
            pid = int(f.read())
        run.signal(signal.SIGTERM)
        r = run.wait()
        self.assertEqual(r.code, 1, r)
        self.assertIn("*** signal 15 received ***", r.out)

        def gone():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                return True
        self.assertTrue(wait_for(gone, timeout=10))
        self.assertFalse(os.path.exists(delivered))
        self.assertEqual(self.left(), ["MAIL.MSG", "REPLIES"])

    def test_command_gets_default_signals(self):
        self.replies("MAIL\tmail\tb\n")
        self.sb.write("MAIL.MSG", frame([MAIL_C]))
        out = os.path.join(self.sb.path, "sig")
        r = self.kelpie(env={"MAILER": "cat >/dev/null; grep -E '^Sig(Blk|Ign)' "
                             "/proc/self/status > '%s'" % out})
        self.assertEqual(r.code, 0, r)
        with open(out) as f:
            masks = dict(ln.split(":") for ln in f.read().split("\n") if ln)
        self.assertEqual(int(masks["SigBlk"], 16), 0)
        self.assertEqual(int(masks["SigIgn"], 16), 0)


if __name__ == "__main__":
    unittest.main()
