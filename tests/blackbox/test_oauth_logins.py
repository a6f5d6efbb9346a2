"""Logins with an OAuth 2.0 bearer token: a pop3 or smtp URL of RFC 2384's
form "user;auth=xoauth2@host" (or ";auth=oauthbearer") logs in with SASL
XOAUTH2 or OAUTHBEARER (RFC 7628), the token coming from wherever the
password would (the URL, KELPIE_PASSWORD_COMMAND, the netrc). Scripted
servers check every line byte for byte; a real Dovecot with an oauth2 passdb
asks a small HTTP introspection server of the test, and aiosmtpd takes the
token through AUTH methods of its handler."""

import base64
import http.server
import json
import os
import threading
import unittest
import urllib.parse

import realservers
from kelpietest import frame, mail_area, sandbox
from scripted import Pop3Mailbox, ScriptedServer, smtp_auth_gateway
from testcerts import shared_certs

MESSAGE = b"From: a@x\nSubject: one\n\nbody\n"
MAIL = b"From: user@kelpie.test\nTo: alice@example.org\nSubject: s\n\nbody\n"
TOKEN = "ya29.a0AfH6SMBx-kelpie-token_0123456789"


def initial_response(mechanism, user, token):
    """The client's first message in base64, as the mechanism defines it."""
    if mechanism == "XOAUTH2":
        message = b"user=%s\x01auth=Bearer %s\x01\x01"
    else:
        message = b"n,a=%s,\x01auth=Bearer %s\x01\x01"
    return base64.b64encode(message % (user.encode(), token.encode())).decode()


class Pop3TokenLogin(unittest.TestCase):
    def receive(self, url_user, box, env=None, scheme="pop3"):
        self.sb = sandbox(self)
        with ScriptedServer(box.handler) as server:
            r = self.sb.run("kelpie", "-n", "-M", "%s://%s@127.0.0.1:%d"
                            % (scheme, url_user, server.port), env=env)
        self.shown = r.out + r.err + self.sb.read("STSMAIL.MSG").decode("latin-1")
        return r, server

    def test_token_from_the_password_command_or_the_url(self):
        command = os.path.join(sandbox(self).path, "token")
        with open(command, "w") as f:
            f.write("#!/bin/sh\necho \"$KELPIE_PROTOCOL $KELPIE_USER\" > \"$0.asked\"\n"
                    "echo %s\n" % TOKEN)
        os.chmod(command, 0o700)
        cases = [("XOAUTH2", "kelpie;auth=xoauth2", {"KELPIE_PASSWORD_COMMAND": command}),
                 ("OAUTHBEARER", "kelpie;AUTH=OAuthBearer", {"KELPIE_PASSWORD_COMMAND": command}),
                 ("XOAUTH2", "kelpie;auth=xoauth2:" + TOKEN, None)]
        for mechanism, user, env in cases:
            with self.subTest(user=user, env=env):
                box = Pop3Mailbox([MESSAGE], apop_stamp="<1.2@host>", token=TOKEN)
                r, server = self.receive(user, box, env)
                self.assertEqual(r.code, 0, r)
                # No APOP although the greeting offers it, no USER or PASS.
                self.assertEqual(server.lines(0)[0], "AUTH %s %s" % (
                    mechanism, initial_response(mechanism, "kelpie", TOKEN)))
                self.assertEqual(server.lines(0)[1], "STAT")
                self.assertEqual(mail_area(self.sb.work), [MESSAGE])
                self.assertEqual(box.remaining(), [])
                self.assertIn("pop3 server:    pop3://kelpie;auth=%s:*@127.0.0.1:"
                              % mechanism.lower(), self.shown)
                self.assertNotIn(TOKEN, self.shown)
                if env:
                    with open(command + ".asked") as f:
                        self.assertEqual(f.read(), "pop3 kelpie\n")

    def test_refused_token_says_so_in_one_line(self):
        for mechanism, answer in (("xoauth2", ""), ("oauthbearer", "AQ==")):
            with self.subTest(mechanism):
                box = Pop3Mailbox([MESSAGE], token="the-right-one")
                r, server = self.receive("kelpie;auth=%s:%s" % (mechanism, TOKEN), box)
                self.assertEqual(r.code, 1, r)
                # The error challenge is answered as the mechanism asks, then
                # the server's failure ends the exchange.
                self.assertEqual(box.error_answers, [answer])
                self.assertEqual(server.lines(0), [
                    "AUTH %s %s" % (mechanism.upper(), initial_response(
                        mechanism.upper(), "kelpie", TOKEN)), answer, "QUIT"])
                self.assertIn("kelpie: pop3 server 127.0.0.1 refused the token of kelpie: "
                              "-ERR [AUTH] Authentication failed.\n", r.out)
                self.assertEqual(r.out.count("refused"), 1, r.out)
                self.assertNotIn(TOKEN, self.shown)
                self.assertEqual(box.remaining(), [MESSAGE])

    def test_a_token_login_needs_user_and_token_before_connecting(self):
        box = Pop3Mailbox([MESSAGE], token=TOKEN)
        r, server = self.receive(";auth=xoauth2", box, scheme="pop3s")
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: no user name is known for pop3 server 127.0.0.1; give one "
                      "in the URL (pop3s://USER;auth=xoauth2@127.0.0.1) or in ~/.netrc; "
                      "not logging in\n", r.out)
        self.assertEqual(server.accepted, 0)
        r, server = self.receive("kelpie;auth=xoauth2", box)
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: no token is known for kelpie at 127.0.0.1; "
                      "KELPIE_PASSWORD_COMMAND or ~/.netrc gives it; not logging in\n", r.out)
        self.assertEqual(server.accepted, 0)

    def test_netrc_gives_user_and_token(self):
        self.sb = sandbox(self)
        self.sb.write(".netrc", "machine 127.0.0.1 login kelpie password %s\n" % TOKEN,
                      home=True, mode=0o600)
        box = Pop3Mailbox([MESSAGE], token=TOKEN)
        with ScriptedServer(box.handler) as server:
            r = self.sb.run("kelpie", "-n", "pop3://;auth=oauthbearer@127.0.0.1:%d"
                            % server.port)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(server.lines(0)[0], "AUTH OAUTHBEARER " +
                         initial_response("OAUTHBEARER", "kelpie", TOKEN))
        self.assertEqual(box.remaining(), [])


class SmtpTokenLogin(unittest.TestCase):
    def send(self, url_user, handler):
        self.sb = sandbox(self)
        self.sb.write("REPLIES", "MAIL\tmail\tbn\n")
        self.sb.write("MAIL.MSG", frame([MAIL]))
        with ScriptedServer(handler) as server:
            r = self.sb.run("kelpie", "-s", "-M",
                            "smtp://%s@127.0.0.1:%d" % (url_user, server.port))
        self.shown = r.out + r.err + self.sb.read("STSMAIL.MSG").decode("latin-1")
        return r, server

    @staticmethod
    def gateway(auth):
        return smtp_auth_gateway("PLAIN LOGIN XOAUTH2 OAUTHBEARER", auth)

    def test_xoauth2_and_oauthbearer_send_the_mail(self):
        for mechanism in ("XOAUTH2", "OAUTHBEARER"):
            with self.subTest(mechanism):
                r, server = self.send("sam;auth=%s:%s" % (mechanism.lower(), TOKEN),
                                      self.gateway("235 2.7.0 Authentication successful"))
                self.assertEqual(r.code, 0, r)
                lines = server.lines(0)
                self.assertTrue(lines[0].startswith("EHLO "), lines)
                self.assertEqual(lines[1], "AUTH %s %s" % (
                    mechanism, initial_response(mechanism, "sam", TOKEN)))
                self.assertEqual(lines[2], "MAIL FROM:<user@kelpie.test>")
                self.assertFalse(self.sb.exists("REPLIES"))
                self.assertNotIn(TOKEN, self.shown)

    def test_refused_token_keeps_the_mail_queued(self):
        def refuse(conn, line):
            conn.send("334 " + base64.b64encode(b'{"status":"400"}').decode())
            conn.readline()
            conn.send("535 5.7.8 Username and Password not accepted")

        r, server = self.send("sam;auth=xoauth2:" + TOKEN, self.gateway(refuse))
        self.assertEqual(r.code % 2, 1, r)
        self.assertEqual(server.lines(0)[1:], [
            "AUTH XOAUTH2 " + initial_response("XOAUTH2", "sam", TOKEN), "", "QUIT"])
        self.assertIn("kelpie: smtp gateway 127.0.0.1 refused the token of sam: 535 5.7.8 "
                      "Username and Password not accepted\n", r.out)
        self.assertEqual(r.out.count("refused"), 1, r.out)
        self.assertNotIn(TOKEN, self.shown)
        self.assertEqual(self.sb.read("REPLIES"), b"MAIL\tmail\tbn\n")


class Introspection:
    """The OAuth 2.0 token introspection endpoint (RFC 7662) Dovecot's
    oauth2 passdb asks: a POST of "token=..." answered {"active": true,
    "username": <user>} for the one good token, {"active": false} else.
    Runs on 127.0.0.1 in a thread of the test; `tokens` lists the tokens
    asked about."""

    def __init__(self, user, token):
        self.tokens = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                form = urllib.parse.parse_qs(self.rfile.read(length).decode())
                asked = form.get("token", [""])[0]
                outer.tokens.append(asked)
                answer = ({"active": True, "username": user} if asked == token
                          else {"active": False})
                body = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/introspect" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class DovecotTokenLogin(unittest.TestCase):
    """Dovecot with an oauth2 passdb over pop3s. A refused token makes
    Dovecot delay the next login from the address, so the refusal is the
    last test (in name order)."""

    LONG_TOKEN = "ya29." + "L" * 300   # past 255 characters: no initial response

    @classmethod
    def setUpClass(cls):
        realservers.require("dovecot")
        cls.certs = shared_certs()
        cls.introspection = Introspection(realservers.USER, cls.LONG_TOKEN)
        cls.addClassCleanup(cls.introspection.stop)
        cls.dovecot = realservers.Dovecot(apop=False, tls=cls.certs.good,
                                          oauth2_url=cls.introspection.url).start_for(cls)

    def receive(self, url_user):
        self.dovecot.clear()
        self.dovecot.inject([MESSAGE])
        self.sb = sandbox(self)
        r = self.sb.run("kelpie", "-n", "pop3s://%s@localhost:%d"
                        % (url_user, self.dovecot.tls_port),
                        env={"SSL_CERT_FILE": self.certs.ca}, timeout=60)
        self.assertNotIn(self.LONG_TOKEN, r.out + r.err)
        return r

    def dovecot_log(self):
        with open(self.dovecot._path("log", "dovecot.log")) as f:
            return f.read()

    def test_both_mechanisms_log_in_with_a_checked_token(self):
        for mechanism in ("xoauth2", "oauthbearer"):
            with self.subTest(mechanism):
                before = len(self.introspection.tokens)
                r = self.receive("kelpie;auth=%s:%s" % (mechanism, self.LONG_TOKEN))
                self.assertEqual(r.code, 0, r)
                self.assertEqual(mail_area(self.sb.work), [MESSAGE])
                self.assertEqual(self.dovecot.remaining(), [])
                self.assertEqual(self.introspection.tokens[before:], [self.LONG_TOKEN])
                self.assertIn("Login: user=<kelpie>, method=%s" % mechanism.upper(),
                              self.dovecot_log())

    def test_refused_token_leaves_the_mail(self):
        r = self.receive("kelpie;auth=oauthbearer:ya29.expired")
        self.assertEqual(r.code, 1, r)
        self.assertIn("kelpie: pop3 server localhost refused the token of kelpie: "
                      "-ERR [AUTH] Authentication failed.\n", r.out)
        self.assertEqual(r.out.count("refused"), 1, r.out)
        self.assertEqual(len(self.dovecot.remaining()), 1)
        self.assertIn("ya29.expired", self.introspection.tokens)
        self.assertNotIn("ya29.expired", r.out + r.err)


class AiosmtpdTokenLogin(unittest.TestCase):
    def setUp(self):
        realservers.require("smtp")
        self.certs = shared_certs()

    def send(self, sink, user_part):
        self.sb = sandbox(self)
        self.sb.write("REPLIES", "MAIL\tmail\tbn\n")
        self.sb.write("MAIL.MSG", frame([MAIL]))
        return self.sb.run("kelpie", "-s", "smtp://%s@localhost:%d" % (user_part, sink.port),
                           env={"SSL_CERT_FILE": self.certs.ca}, timeout=60)

    def test_token_over_starttls_right_and_wrong(self):
        cases = [("xoauth2", TOKEN, "XOAUTH2 kelpie ok"),
                 ("oauthbearer", TOKEN, "OAUTHBEARER kelpie ok"),
                 ("xoauth2", "ya29.wrong", "XOAUTH2 kelpie refused b''"),
                 ("oauthbearer", "ya29.wrong", "OAUTHBEARER kelpie refused b'\\x01'")]
        for mechanism, token, logged in cases:
            with self.subTest(logged), realservers.TlsSmtpSink(
                    self.certs.good, "starttls", "kelpie:" + TOKEN,
                    ("PLAIN", "XOAUTH2", "OAUTHBEARER")) as sink:
                r = self.send(sink, "kelpie;auth=%s:%s" % (mechanism, token))
                self.assertEqual(sink.auth_log(), [logged])
                self.assertNotIn(token, r.out + r.err)
                if logged.endswith("ok"):
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(len(sink.messages()), 1)
                    self.assertFalse(self.sb.exists("REPLIES"))
                else:
                    self.assertEqual(r.code % 2, 1, r)
                    self.assertIn("kelpie: smtp gateway localhost refused the token of "
                                  "kelpie: 535 5.7.8 Authentication credentials invalid\n",
                                  r.out)
                    self.assertEqual(sink.messages(), [])
                    self.assertTrue(self.sb.exists("REPLIES"))


if __name__ == "__main__":
    unittest.main()
