"""kelpie over TLS (pop3s://, nntps://) against scripted servers that speak
TLS with test certificates made by the `openssl` command: the same dialogue
and packet as over plain TCP, and every bad certificate refused before a
single command (let alone a credential) is sent."""

import unittest

from kelpietest import frame, mail_area, sandbox
from scripted import POP3_LOGIN, NntpNewsServer, Pop3Mailbox, ScriptedServer, tls
from testcerts import server_context, shared_certs

MESSAGES = [
    b"From: Alice <a@x>\nTo: kelpie@y\nSubject: one\n\nfirst body\n",
    b"Subject: two\n\n.leading dot\n..two dots\n.\n",
]
ARTICLE = (b"From: user@kelpie.test\nNewsgroups: alt.test\nSubject: tls\n"
           b"Message-ID: <tls1@kelpie.test>\n\nbody\n")


def tls_handler(pair, handler):
    """A connection handler that runs the server side of TLS with the
    certificate pair first, then handler (nothing after a failed one)."""
    context = server_context(pair)

    def run(conn):
        tls(context)(conn)
        handler(conn)
    return run


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = shared_certs()

    def kelpie(self, *args, env=None, timeout=30):
        self.sb = sandbox(self)
        full = {"SSL_CERT_FILE": self.certs.ca, "SSL_CERT_DIR": self.sb.path}
        full.update(env or {})
        return self.sb.run("kelpie", *args, env=full, timeout=timeout)


class Pop3sTest(TlsTest):
    def test_same_dialogue_and_packet_as_plain(self):
        # By name (SNI and a DNS name check) and by address (an IP check).
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                box = Pop3Mailbox(MESSAGES)
                with ScriptedServer(tls_handler(self.certs.good, box.handler)) as server:
                    r = self.kelpie("-n", "pop3s://kelpie:kelpiepw@%s:%d"
                                    % (host, server.port))
                self.assertEqual(r.code, 0, r)
                self.assertEqual(server.all_lines(), POP3_LOGIN + [
                    "RETR 1", "DELE 1", "RETR 2", "DELE 2", "QUIT"])
                self.assertTrue(server.conn(0).crlf_only)
                self.assertEqual(mail_area(self.sb.work), MESSAGES)
                self.assertEqual(box.remaining(), [])
                self.assertIn("kelpie: connected to pop3 server %s\n" % host, r.out)

    def test_answers_in_many_small_records_arrive_exactly(self):
        # Every answer goes out as records of 1 to 7 bytes in one burst, so
        # that one receive reads many records ahead, a CR LF and lines are
        # split between records, and the last record of an answer may
        # still be on its way while the ones before it are read.
        messages = MESSAGES + [b"Subject: three\n\n" + (b"x" * 69 + b"\n") * 1000 + b"\r\n"]
        box = Pop3Mailbox(messages)

        def split_sends(conn):
            whole = conn.send_raw

            def send_raw(data):
                data = data if isinstance(data, bytes) else data.encode("latin-1")
                at, size = 0, 1
                while at < len(data):
                    whole(data[at:at + size])
                    at, size = at + size, size % 7 + 1
            conn.send_raw = send_raw
            box.handler(conn)

        with ScriptedServer(tls_handler(self.certs.good, split_sends)) as server:
            r = self.kelpie("-n", "pop3s://kelpie:kelpiepw@localhost:%d" % server.port,
                            timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(server.all_lines(), POP3_LOGIN + [
            "RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "DELE 3", "QUIT"])
        self.assertEqual(mail_area(self.sb.work), [m.replace(b"\r\n", b"\n") for m in messages])

    def test_bad_certificates_fail_before_any_command(self):
        cases = [
            ("wrong name", self.certs.wrong_name, "localhost", {},
             "hostname mismatch"),
            ("wrong address", self.certs.wrong_name, "127.0.0.1", {},
             "IP address mismatch"),
            ("expired", self.certs.expired, "localhost", {},
             "certificate has expired"),
            ("unknown CA", self.certs.unknown_ca, "localhost", {},
             "unable to get local issuer certificate"),
            # Without SSL_CERT_FILE the system's trust store has no test CA.
            ("system store", self.certs.good, "localhost",
             {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None},
             "unable to get local issuer certificate"),
        ]
        for name, pair, host, env, reason in cases:
            with self.subTest(name):
                box = Pop3Mailbox(MESSAGES)
                with ScriptedServer(tls_handler(pair, box.handler)) as server:
                    r = self.kelpie("-n", "-M", "pop3s://kelpie:kelpiepw@%s:%d"
                                    % (host, server.port), env=env)
                    server.wait_idle()
                self.assertEqual(r.code % 2, 1, r)
                self.assertEqual(server.conn(0).raw, b"")  # not even USER
                self.assertEqual(box.remaining(), MESSAGES)
                self.assertIn("kelpie: TLS with %s failed: %s\n" % (host, reason), r.out)
                self.assertNotIn("kelpiepw", r.out)
                report = self.sb.read("STSMAIL.MSG").decode("latin-1")
                self.assertIn("TLS with %s failed" % host, report)
                self.assertNotIn("kelpiepw", report)

    def test_plain_server_on_a_tls_url_gets_nothing(self):
        box = Pop3Mailbox(MESSAGES)
        with ScriptedServer(box.handler) as server:
            r = self.kelpie("-n", "pop3s://kelpie:kelpiepw@localhost:%d" % server.port)
            server.wait_idle()
        self.assertEqual(r.code % 2, 1, r)
        raw = server.conn(0).raw  # the TLS hello, nothing after it
        self.assertNotIn(b"USER", raw)
        self.assertNotIn(b"kelpiepw", raw)
        self.assertRegex(r.out, r"kelpie: TLS with localhost failed: \S.*\n")

    def test_query_mode_over_tls(self):
        box = Pop3Mailbox(MESSAGES)
        with ScriptedServer(tls_handler(self.certs.good, box.handler)) as server:
            r = self.kelpie("-Q", "-n", "pop3s://kelpie:kelpiepw@localhost:%d"
                            % server.port)
        self.assertEqual(r.code, 4, r)
        self.assertEqual(server.all_lines()[:3], POP3_LOGIN)


class NntpsPostTest(TlsTest):
    def post(self, pair):
        news = NntpNewsServer()
        sb_files = {"REPLIES": "NEWS\tnews\tB\n", "NEWS.MSG": frame([ARTICLE])}
        with ScriptedServer(tls_handler(pair, news.handler)) as server:
            self.sb = sandbox(self)
            for name, data in sb_files.items():
                self.sb.write(name, data)
            r = self.sb.run("kelpie", "-s", "nntps://localhost:%d" % server.port,
                            env={"SSL_CERT_FILE": self.certs.ca})
            server.wait_idle()
        return r, news, server

    def test_posts_over_tls(self):
        r, news, _ = self.post(self.certs.good)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(news.posted), 1)
        self.assertIn("Subject: tls", news.posted[0].decode())
        self.assertNotIn("NEWS.MSG", self.sb.files())

    def test_expired_certificate_keeps_the_article_queued(self):
        r, news, server = self.post(self.certs.expired)
        self.assertEqual(r.code % 2, 1, r)
        self.assertEqual(news.posted, [])
        self.assertEqual(server.conn(0).raw, b"")
        self.assertIn("TLS with localhost failed: certificate has expired", r.out)
        self.assertIn("NEWS.MSG", self.sb.files())
        self.assertIn("REPLIES", self.sb.files())


def starttls_handler(capabilities, pair=None):
    """An NNTP server that lists capabilities (None: answers 500 to
    CAPABILITIES), and with pair switches to TLS after "382" to STARTTLS;
    then it records whatever comes until the client closes."""
    def run(conn):
        conn.send("200 news.localdomain InterNetNews NNRP server INN 2.7.1 ready (posting ok)")
        conn.expect("CAPABILITIES")
        if capabilities is None:
            conn.send("500 What?")
        else:
            conn.send("101 Capability list:", *capabilities, ".")
        if pair is not None:
            conn.expect("STARTTLS")
            conn.send("382 Begin TLS negotiation now")
            tls(server_context(pair))(conn)
        while conn.readline() is not None:
            pass
    return run


class NntpStartTlsTest(TlsTest):
    """nntp+starttls://: CAPABILITIES, STARTTLS, and nothing in the
    clear when the server does not offer it or the certificate is bad."""

    def run_both(self, handler):
        """A send run and a receive run against handler; both results and
        the lines of every connection."""
        results, lines = [], []
        # One news connection: each is refused alike, and the run's end
        # would otherwise cut short the handshakes of the other workers.
        for args in (("-s",), ("-m", "-t", "1")):
            with ScriptedServer(handler) as server:
                self.sb = sandbox(self)
                self.sb.write("REPLIES", "NEWS\tnews\tB\n")
                self.sb.write("NEWS.MSG", frame([ARTICLE]))
                self.sb.write("newsrc", "alt.test: 0\r\n", home=True)
                r = self.sb.run("kelpie", *args, "nntp+starttls://kelpie:kelpiepw@localhost:%d"
                                % server.port, env={"SSL_CERT_FILE": self.certs.ca}, timeout=30)
                server.wait_idle()
                results.append(r)
                lines.append(server.all_lines())
                if args == ("-s",):
                    self.assertIn("NEWS.MSG", self.sb.files())
                    self.assertIn("REPLIES", self.sb.files())
        return results, lines

    def test_a_server_without_starttls_is_never_used_in_the_clear(self):
        for capabilities in (["VERSION 2", "READER", "POST", "AUTHINFO USER"], None):
            with self.subTest(capabilities=capabilities):
                results, lines = self.run_both(starttls_handler(capabilities))
                for r, seen in zip(results, lines):
                    self.assertNotEqual(r.code, 0, r)
                    self.assertIn("STARTTLS:  not offered by the server", r.out)
                    self.assertTrue(seen and set(seen) == {"CAPABILITIES"}, seen)
                    self.assertNotIn("kelpiepw", r.out)

    def test_a_bad_certificate_after_starttls_sends_nothing_more(self):
        results, lines = self.run_both(starttls_handler(["VERSION 2", "STARTTLS"],
                                                        self.certs.expired))
        for r, seen in zip(results, lines):
            self.assertNotEqual(r.code, 0, r)
            self.assertIn("TLS with localhost failed: certificate has expired", r.out)
            self.assertEqual(set(seen), {"CAPABILITIES", "STARTTLS"}, seen)


if __name__ == "__main__":
    unittest.main()
