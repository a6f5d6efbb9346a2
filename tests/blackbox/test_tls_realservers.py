"""kelpie over TLS against real servers on loopback, with a test CA made by
the `openssl` command and SSL_CERT_FILE pointing at it: Dovecot with
`ssl = required` and a pop3s port, INN's `nnrpd -S`, and aiosmtpd with
implicit TLS, with STARTTLS and with AUTH. Every bad certificate fails
before a credential is sent."""

import os
import unittest

import realservers
from kelpietest import find_nocase, frame, mail_area, read_areas, read_framed, sandbox
from testcerts import shared_certs

MESSAGES = [b"From: a@kelpie.test\nSubject: m%d\n\nbody %d\n.dot line\n" % (i, i)
            for i in range(20)]
MAIL = (b"From: Kelpie User <user@kelpie.test>\r\nTo: alice@example.org\r\n"
        b"Subject: over tls\r\n\r\nfirst\r\n.\r\nlast\r\n")


class TlsServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = shared_certs()

    def kelpie(self, *args, ca=None):
        self.sb = sandbox(self)
        env = {"SSL_CERT_FILE": ca or self.certs.ca, "SSL_CERT_DIR": self.sb.path}
        return self.sb.run("kelpie", *args, env=env, timeout=60)


class DovecotTls(TlsServers):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        realservers.require("dovecot")
        cls.dovecot = realservers.Dovecot(apop=False, tls=cls.certs.good).start_for(cls)

    def setUp(self):
        self.dovecot.clear()

    def test_receive_over_pop3s_gives_the_messages_exactly(self):
        self.dovecot.inject(MESSAGES)
        r = self.kelpie("-n", "pop3s://kelpie:kelpiepw@localhost:%d"
                        % self.dovecot.tls_port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(mail_area(self.sb.work), MESSAGES)
        self.assertEqual(self.dovecot.remaining(), [])

    def test_plain_url_at_the_tls_port_says_no_greeting_came(self):
        # The TLS port waits for the client's hello: no greeting comes. The
        # run says so long before the watchdog would end it.
        self.dovecot.inject(MESSAGES[:1])
        r = self.kelpie("-n", "pop3://kelpie:kelpiepw@localhost:%d" % self.dovecot.tls_port)
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: no greeting from pop3 server localhost within 20 seconds; "
                      "a TLS port (pop3s://) waits for the client to speak first\n", r.out)
        self.assertNotIn("signal", r.out)
        self.assertEqual(len(self.dovecot.remaining()), 1)

    def test_unknown_ca_fails_before_user(self):
        self.dovecot.inject(MESSAGES[:1])
        log = self.dovecot._path("log", "dovecot.log")
        before = os.path.getsize(log)
        # The client trusts another CA only.
        r = self.kelpie("-n", "pop3s://kelpie:kelpiepw@localhost:%d" % self.dovecot.tls_port,
                        ca=self.certs.unknown_ca[0])
        self.assertEqual(r.code % 2, 1, r)
        self.assertIn("kelpie: TLS with localhost failed: unable to get local issuer "
                      "certificate\n", r.out)
        self.assertEqual(len(self.dovecot.remaining()), 1)
        with open(log, "rb") as f:
            f.seek(before)
            added = f.read().decode("latin-1")
        self.assertNotIn("user=<kelpie>", added)


class DovecotBadCertificates(TlsServers):
    def test_wrong_name_and_expired_fail_before_user(self):
        realservers.require("dovecot")
        for name, pair, reason in (("wrong name", self.certs.wrong_name, "hostname mismatch"),
                                   ("expired", self.certs.expired, "certificate has expired")):
            with self.subTest(name), realservers.Dovecot(apop=False, tls=pair) as dovecot:
                dovecot.inject(MESSAGES[:1])
                r = self.kelpie("-n", "pop3s://kelpie:kelpiepw@localhost:%d"
                                % dovecot.tls_port)
                self.assertEqual(r.code % 2, 1, r)
                self.assertIn("kelpie: TLS with localhost failed: %s\n" % reason, r.out)
                self.assertEqual(len(dovecot.remaining()), 1)
                with open(dovecot._path("log", "dovecot.log"), "rb") as f:
                    self.assertNotIn(b"user=<kelpie>", f.read())


class InnTls(TlsServers):
    GROUP = "kelpie.test"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        realservers.require("inn")
        cls.inn = realservers.Inn(groups=(cls.GROUP,), tls=cls.certs.good).start_for(cls)

    def starttls_url(self):
        # The reader port serves plain NNTP and offers STARTTLS.
        return "nntp+starttls://localhost:%d" % self.inn.reader_port

    def post(self, subject, ca=None, url=None):
        article = (b"From: user@kelpie.test\nNewsgroups: %s\nSubject: %s\n\nbody\n"
                   % (self.GROUP.encode(), subject.encode()))
        self.sb = sandbox(self)
        self.sb.write("REPLIES", "NEWS\tnews\tBn\n")
        self.sb.write("NEWS.MSG", frame([article]))
        env = {"SSL_CERT_FILE": ca or self.certs.ca}
        return self.sb.run("kelpie", "-s", url or "nntps://localhost:%d" % self.inn.tls_port,
                           env=env, timeout=60)

    def subjects(self):
        return [realservers.header_of(self.inn.article(self.GROUP, n), "Subject")
                for n in self.inn.numbers(self.GROUP)]

    def test_post_over_nntps(self):
        r = self.post("over nntps")
        self.assertEqual(r.code, 0, r)
        self.assertIn("over nntps", self.subjects())
        self.assertNotIn("NEWS.MSG", self.sb.files())

    def test_receive_over_nntps_gives_the_packet_of_a_plain_run(self):
        self.inn.inject([realservers.make_article(self.GROUP, subject="fetch %d" % i)
                         for i in range(30)])
        packets = []
        for url in ("nntp://localhost:%d" % self.inn.reader_port,
                    "nntps://localhost:%d" % self.inn.tls_port, self.starttls_url()):
            self.sb = sandbox(self)
            self.sb.write("newsrc", "%s: 0\r\n" % self.GROUP, home=True)
            r = self.sb.run("kelpie", "-m", "-t", "20", url,
                            env={"SSL_CERT_FILE": self.certs.ca}, timeout=60)
            self.assertEqual(r.code, 0, r)
            areas = [a for a in read_areas(self.sb.work) if a[1] == self.GROUP]
            self.assertEqual(len(areas), 1, r)
            arts = read_framed(find_nocase(self.sb.work, areas[0][0] + ".MSG"))
            packets.append(sorted(arts))
            self.assertEqual(self.sb.read("newsrc", home=True).split(b":")[0],
                             self.GROUP.encode())
        self.assertGreaterEqual(len(packets[0]), 30)
        self.assertEqual(packets[1], packets[0])
        self.assertEqual(packets[2], packets[0])

    def test_post_over_starttls(self):
        r = self.post("over starttls", url=self.starttls_url())
        self.assertEqual(r.code, 0, r)
        self.assertIn("over starttls", self.subjects())
        self.assertNotIn("NEWS.MSG", self.sb.files())

    def test_unknown_ca_after_starttls_keeps_the_article_queued(self):
        r = self.post("never starttls", ca=self.certs.unknown_ca[0], url=self.starttls_url())
        self.assertEqual(r.code % 2, 1, r)
        self.assertIn("TLS with localhost failed: unable to get local issuer certificate",
                      r.out)
        self.assertNotIn("never starttls", self.subjects())
        self.assertIn("NEWS.MSG", self.sb.files())

    def test_unknown_ca_keeps_the_article_queued(self):
        r = self.post("never posted", ca=self.certs.unknown_ca[0])
        self.assertEqual(r.code % 2, 1, r)
        self.assertIn("TLS with localhost failed: unable to get local issuer certificate",
                      r.out)
        self.assertNotIn("never posted", self.subjects())
        self.assertIn("NEWS.MSG", self.sb.files())


class SmtpTls(TlsServers):
    def send(self, sink, url_scheme, user=None):
        who = user + "@" if user else ""
        self.sb = sandbox(self)
        self.sb.write("REPLIES", "MAIL\tmail\tbn\n")
        self.sb.write("MAIL.MSG", frame([MAIL]))
        return self.sb.run("kelpie", "-s", "%s://%slocalhost:%d" % (url_scheme, who, sink.port),
                           env={"SSL_CERT_FILE": self.certs.ca}, timeout=60)

    def setUp(self):
        realservers.require("smtp")

    def test_smtps_delivers_the_bytes_of_a_plain_run(self):
        with realservers.SmtpSink() as plain, \
                realservers.TlsSmtpSink(self.certs.good, "implicit") as tls:
            r1 = self.send(plain, "smtp")
            r2 = self.send(tls, "smtps")
            self.assertEqual((r1.code, r2.code), (0, 0), (r1, r2))
            one, two = plain.messages(), tls.messages()
        self.assertEqual(len(two), 1)
        self.assertEqual(two[0]["eml"], one[0]["eml"])
        self.assertEqual(two[0]["rcpt_tos"], ["alice@example.org"])

    def test_auth_plain_and_login_with_right_and_wrong_passwords(self):
        cases = [
            ("STARTTLS, PLAIN", "starttls", ("PLAIN", "LOGIN"), "kelpiepw", "PLAIN kelpie ok"),
            ("STARTTLS, LOGIN only", "starttls", ("LOGIN",), "kelpiepw", "LOGIN kelpie ok"),
            ("no STARTTLS, loopback", "plain", ("PLAIN",), "kelpiepw", "PLAIN kelpie ok"),
            ("wrong password", "starttls", ("PLAIN",), "wrong", "PLAIN kelpie refused"),
        ]
        for name, mode, mechanisms, password, logged in cases:
            with self.subTest(name), realservers.TlsSmtpSink(
                    self.certs.good, mode, "kelpie:kelpiepw", mechanisms) as sink:
                r = self.send(sink, "smtp", user="kelpie:" + password)
                self.assertEqual(sink.auth_log(), [logged])
                self.assertNotIn(password, r.out)
                if logged.endswith("ok"):
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(len(sink.messages()), 1)
                    self.assertNotIn("MAIL.MSG", self.sb.files())
                else:
                    self.assertEqual(r.code % 2, 1, r)
                    # One line names the gateway, the user and the answer;
                    # the connection did succeed, so no "cannot connect".
                    self.assertIn("kelpie: smtp gateway localhost refused the login of "
                                  "kelpie: 535 ", r.out)
                    self.assertEqual(r.out.count("kelpie: smtp gateway localhost"), 1, r.out)
                    for line in r.out.splitlines():
                        self.assertTrue(line.startswith("kelpie: "), line)
                    self.assertNotIn("cannot connect", r.out)
                    self.assertEqual(sink.messages(), [])
                    self.assertIn("MAIL.MSG", self.sb.files())

    def test_bad_certificate_on_starttls_sends_no_auth(self):
        with realservers.TlsSmtpSink(self.certs.expired, "starttls",
                                     "kelpie:kelpiepw") as sink:
            r = self.send(sink, "smtp", user="kelpie:kelpiepw")
            self.assertEqual(sink.auth_log(), [])
            self.assertEqual(sink.messages(), [])
        self.assertIn("kelpie: TLS with localhost failed: certificate has expired\n", r.out)
        self.assertIn("MAIL.MSG", self.sb.files())


if __name__ == "__main__":
    unittest.main()
