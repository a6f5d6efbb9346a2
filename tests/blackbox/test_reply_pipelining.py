"""kelpie -s -P against a scripted SMTP gateway that offers PIPELINING
(RFC 2920) and answers in rounds: it holds its answers back until the client
must be waiting for one, so each round shows the commands that were in
flight before any of them was answered. Also: an error reply and a drop in
the middle of a group, a gateway without PIPELINING, and the dialogue
without -P."""

import threading
import unittest

from kelpietest import frame, sandbox
from scripted import ScriptedServer

SENDER = "user@kelpie.test"


def mail(n, *rcpts):
    rcpts = rcpts or ("r%d@example.org" % n,)
    return (b"From: Kelpie User <%s>\nTo: %s\nSubject: mail %d\n\nbody %d\n"
            % (SENDER.encode(), ", ".join(rcpts).encode(), n, n))


def group(n, *rcpts):
    """The commands of mail n's group."""
    rcpts = rcpts or ("r%d@example.org" % n,)
    return (["MAIL FROM:<%s>" % SENDER] + ["RCPT TO:<%s>" % r for r in rcpts]
            + ["DATA"])


class RoundGateway:
    """An SMTP gateway with aiosmtpd's answers that keeps them back while
    the client may still be sending: it answers at once only EHLO, HELO,
    DATA, RSET, QUIT and the last of `ends` final dots (counted over all
    connections), and everything when the client said HELO or the gateway
    does not offer PIPELINING (then each command is answered at once).

    `rounds[i]` lists connection i's rounds: the lines that came before each
    answer went out ("." for the end of a mail's text). `delivered` holds
    the subject of each mail taken in. The final dot of the mails whose
    subjects are in `refuse_end` gets 554; `refuse_rcpt` addresses get 550;
    at the final dot of `drop_at` the mail is taken in and the connection
    dropped before any answer (its answer is lost in flight)."""

    def __init__(self, ends, pipelining=True, refuse_rcpt=(), refuse_end=(),
                 drop_at=None, knows_ehlo=True):
        self.ends = ends
        self.knows_ehlo = knows_ehlo
        self.pipelining = pipelining
        self.refuse_rcpt = set(refuse_rcpt)
        self.refuse_end = set(refuse_end)
        self.drop_at = drop_at
        self.rounds = {}
        self.delivered = []
        self.dots = 0
        self._lock = threading.Lock()

    def handler(self, conn):
        rounds = self.rounds.setdefault(conn.index, [])
        lines, answers = [], []
        serial = not self.pipelining

        def flush():
            rounds.append(list(lines))
            conn.send(*answers)
            lines.clear()
            answers.clear()

        conn.send("220 localhost Python SMTP 1.4.3")
        mail_from, rcpts = None, []
        while True:
            line = conn.readline()
            if line is None:
                return
            lines.append(line)
            word = line.split(" ", 1)[0].upper()
            now = word in ("EHLO", "HELO", "DATA", "RSET", "QUIT")
            if word == "EHLO" and not self.knows_ehlo:
                answers.append('500 Error: command "EHLO" not recognized')
            elif word == "EHLO":
                answers += (["250-localhost", "250-PIPELINING", "250 HELP"]
                            if self.pipelining else ["250-localhost", "250 HELP"])
            elif word == "HELO":
                serial = True
                answers.append("250 localhost")
            elif word == "MAIL":
                mail_from, rcpts = line[10:], []
                answers.append("250 OK")
            elif word == "RCPT":
                addr = line[9:-1]
                if mail_from is None:
                    answers.append("503 Error: need MAIL command")
                elif addr in self.refuse_rcpt:
                    answers.append("550 not relaying to that domain")
                else:
                    rcpts.append(addr)
                    answers.append("250 OK")
            elif word == "DATA" and not rcpts:
                answers.append("554 SMTP synchronization error")
            elif word == "DATA":
                answers.append("354 End data with <CR><LF>.<CR><LF>")
                flush()
                data = conn.read_dot_block(as_bytes=True)
                if data is None:
                    return
                lines.append(".")
                subject = data.split(b"Subject: ", 1)[1].split(b"\r\n", 1)[0].decode()
                with self._lock:
                    self.dots += 1
                    last = self.dots == self.ends
                    if subject not in self.refuse_end:
                        self.delivered.append(subject)
                if subject == self.drop_at:
                    rounds.append(list(lines))
                    conn.drop()
                answers.append("554 rejected" if subject in self.refuse_end
                               else "250 OK")
                mail_from, rcpts = None, []
                now = last
            elif word == "RSET":
                mail_from, rcpts = None, []
                answers.append("250 OK")
            elif word == "QUIT":
                answers.append("221 Bye")
                flush()
                return
            else:
                answers.append('500 Error: command "%s" not recognized' % word)
            if now or serial:
                flush()


def unfolded(rounds):
    """The rounds with the EHLO or HELO argument left out."""
    return [[ln.split(" ")[0] if ln.startswith(("EHLO ", "HELO ")) else ln
             for ln in r] for r in rounds]


class SmtpPipelining(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)

    def kelpie(self, server, *options):
        return self.sb.run("kelpie", "-s", *options,
                           "smtp://127.0.0.1:%d" % server.port, timeout=60)

    def left(self):
        return sorted(f for f in self.sb.files() if f not in ("AREAS", "STSMAIL.MSG"))

    def packet(self, mails, singles=()):
        """One binary file MAIL of mails, then one file per mail of singles
        (an offline reader's form)."""
        lines = "MAIL\tmail\tbn\n"
        self.sb.write("MAIL.MSG", frame(mails))
        for i, m in enumerate(singles):
            lines += "R%07d\tmail\tbn\n" % i
            self.sb.write("R%07d.MSG" % i, frame([m]))
        self.sb.write("REPLIES", lines)

    def test_groups_go_out_in_flight_and_every_mail_once(self):
        self.packet([mail(1), mail(2, "a@example.org", "b@example.org"), mail(3)],
                    [mail(4), mail(5)])
        gateway = RoundGateway(ends=5)
        with ScriptedServer(gateway.handler) as server:
            r = self.kelpie(server, "-P")
        self.assertEqual(r.code, 0, r)
        # The next mail's group follows the end of the text at once, also
        # across reply files; each answer came after its whole group.
        self.assertEqual(unfolded(gateway.rounds[0]), [
            ["EHLO"], group(1), ["."] + group(2, "a@example.org", "b@example.org"),
            ["."] + group(3), ["."] + group(4), ["."] + group(5), ["."], ["QUIT"]])
        self.assertEqual(gateway.delivered, ["mail %d" % n for n in range(1, 6)])
        self.assertEqual(self.left(), [])
        self.assertEqual(r.out.count("kelpie: mailing from "), 5, r)

    def test_without_the_option_one_command_at_a_time_as_before(self):
        self.packet([mail(1), mail(2)])
        gateway = RoundGateway(ends=2)
        with ScriptedServer(gateway.handler) as server:
            r = self.kelpie(server)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(unfolded(gateway.rounds[0]), [[ln] for ln in
                         ["HELO"] + group(1) + ["."] + group(2) + [".", "QUIT"]])
        self.assertEqual(self.left(), [])

    def test_a_gateway_without_pipelining_gets_one_command_at_a_time(self):
        # An old gateway that refuses EHLO is greeted with HELO after it.
        for knows_ehlo, hello in ((True, ["EHLO"]), (False, ["EHLO", "HELO"])):
            with self.subTest(knows_ehlo=knows_ehlo):
                self.sb = sandbox(self)
                self.packet([mail(1), mail(2)])
                gateway = RoundGateway(ends=2, pipelining=False, knows_ehlo=knows_ehlo)
                with ScriptedServer(gateway.handler) as server:
                    r = self.kelpie(server, "-P")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(unfolded(gateway.rounds[0]), [[ln] for ln in hello + group(1)
                                 + ["."] + group(2) + [".", "QUIT"]])
                self.assertEqual(gateway.delivered, ["mail 1", "mail 2"])
                self.assertEqual(self.left(), [])
                self.assertNotIn("Expecting", r.out)

    def test_error_replies_in_the_middle_of_a_group_fail_only_their_mail(self):
        # 2: one of two recipients refused, DATA opened anyway: no text, a
        # new connection. 3: its only recipient refused, DATA refused: RSET.
        # 5: the text refused at its final dot.
        mails = [mail(1), mail(2, "ok@example.org", "bad@example.org"),
                 mail(3, "bad@example.org"), mail(4), mail(5), mail(6)]
        self.packet(mails)
        gateway = RoundGateway(ends=4, refuse_rcpt=["bad@example.org"],
                               refuse_end=["mail 5"])
        with ScriptedServer(gateway.handler) as server:
            r = self.kelpie(server, "-P")
        self.assertEqual(r.code, 1, r)
        first, second = (unfolded(gateway.rounds[i]) for i in (0, 1))
        self.assertEqual(first, [["EHLO"], group(1),
                                 ["."] + group(2, "ok@example.org", "bad@example.org")])
        self.assertEqual(second, [["EHLO"], group(3, "bad@example.org"), ["RSET"],
                                  group(4), ["."] + group(5), ["."] + group(6), ["."],
                                  ["QUIT"]])
        self.assertEqual(gateway.delivered, ["mail 1", "mail 4", "mail 6"])
        for line in ("kelpie: recipient bad@example.org rejected\n",
                     "kelpie: Expecting SMTP 250 reply, got 554 rejected\n",
                     "kelpie: reconnecting...\n"):
            self.assertIn(line, r.out)
        self.assertEqual(r.out.count("kelpie: cannot deliver mail\n"), 3, r)
        self.assertEqual(self.sb.read("REPLIES"), b"MAIL\tmail\tbn\n")

        # What the gateway took is recorded: the next run sends the rest.
        again = RoundGateway(ends=3)
        with ScriptedServer(again.handler) as server:
            r = self.kelpie(server, "-P")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(again.delivered, ["mail 2", "mail 3", "mail 5"])
        self.assertEqual(self.left(), [])

    def test_a_drop_in_flight_loses_at_most_the_mail_whose_answer_was_lost(self):
        self.packet([mail(1), mail(2), mail(3)], [mail(4), mail(5)])
        gateway = RoundGateway(ends=4, drop_at="mail 3")
        with ScriptedServer(gateway.handler) as server:
            r = self.kelpie(server, "-P")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(unfolded(gateway.rounds[0]),
                         [["EHLO"], group(1), ["."] + group(2), ["."] + group(3), ["."]])
        # Mail 4's group met the lost connection; mail 5 went on a new one.
        self.assertEqual(unfolded(gateway.rounds[1]),
                         [["EHLO"], group(5), ["."], ["QUIT"]])
        self.assertEqual(gateway.delivered, ["mail 1", "mail 2", "mail 3", "mail 5"])
        # Mail 3 (taken in, its answer lost) and mail 4 are still queued.
        self.assertEqual(self.left(), ["MAIL.MSG", "R0000000.MSG", "REPLIES", "replies.sent"])
        self.assertEqual(self.sb.read("REPLIES"), b"MAIL\tmail\tbn\nR0000000\tmail\tbn\n")
        again = RoundGateway(ends=2)
        with ScriptedServer(again.handler) as server:
            r = self.kelpie(server, "-P")
        self.assertEqual(r.code, 0, r)
        # Only the mail whose answer was lost in flight went twice.
        self.assertEqual(again.delivered, ["mail 3", "mail 4"])
        self.assertEqual(self.left(), [])

if __name__ == "__main__":
    unittest.main()
