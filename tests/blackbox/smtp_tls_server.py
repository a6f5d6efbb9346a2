"""An aiosmtpd server with TLS and AUTH for the tests (run by realservers.py
under /usr/bin/python3, which has aiosmtpd):

    smtp_tls_server.py PORT OUTDIR CERT KEY MODE [USER:PASSWORD [MECHS]]

MODE "implicit" speaks TLS from the first byte; "starttls" offers STARTTLS
and requires it before MAIL; "plain" offers no TLS at all. With USER:PASSWORD,
AUTH is offered (MECHS: comma-separated, default PLAIN,LOGIN) and required
before MAIL; every AUTH attempt is appended to OUTDIR/auth.log as
"MECHANISM USER ok|refused". XOAUTH2 and OAUTHBEARER (when in MECHS) take
PASSWORD as the bearer token; a wrong one gets an error challenge, and the
client's answer to it is logged after "refused" (as Python bytes: b'' or
b'\x01'). Messages are stored by realservers.RawCapture.
Runs until it is sent SIGTERM.
"""

import base64
import binascii
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

import realservers

BEARER_FORMS = {"XOAUTH2": b"user=%s\x01auth=Bearer %s\x01\x01",
                "OAUTHBEARER": b"n,a=%s,\x01auth=Bearer %s\x01\x01"}
BEARER_ERROR = b'{"status":"invalid_token","schemes":"bearer"}'


class TokenCapture(realservers.RawCapture):
    """RawCapture that also takes bearer-token logins: aiosmtpd offers and
    calls a handler's auth_<MECHANISM> methods."""

    def __init__(self, directory, user, token, log):
        super().__init__(directory)
        self.user, self.token, self.log = user.encode(), token.encode(), log

    async def auth_XOAUTH2(self, server, args):
        return await self._bearer(server, args, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await self._bearer(server, args, "OAUTHBEARER")

    async def _bearer(self, server, args, mechanism):
        if len(args) == 1:
            message = await server.challenge_auth("")
        else:
            try:
                message = base64.b64decode(args[1], validate=True)
            except binascii.Error:
                message = MISSING
        ok = message == BEARER_FORMS[mechanism] % (self.user, self.token)
        note = "ok"
        if not ok:
            answer = await server.challenge_auth(BEARER_ERROR)
            note = "refused %r" % (answer,)
        with open(self.log, "a") as f:
            f.write("%s %s %s\n" % (mechanism, self.user.decode(), note))
        return AuthResult(success=ok, handled=False)


def main(argv):
    port, out_dir, cert, key, mode = int(argv[1]), argv[2], argv[3], argv[4], argv[5]
    credentials = argv[6] if len(argv) > 6 else None
    mechanisms = argv[7].split(",") if len(argv) > 7 else ["PLAIN", "LOGIN"]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    kwargs = {}
    if mode == "implicit":
        kwargs["ssl_context"] = context
    elif mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    if credentials:
        user, _, password = credentials.partition(":")
        log = os.path.join(out_dir, "auth.log")

        def authenticator(server, session, envelope, mechanism, data):
            ok = (isinstance(data, LoginPassword) and data.login.decode() == user
                  and data.password.decode() == password)
            name = data.login.decode("latin-1") if isinstance(data, LoginPassword) else "?"
            with open(log, "a") as f:
                f.write("%s %s %s\n" % (mechanism, name, "ok" if ok else "refused"))
            return AuthResult(success=ok, handled=False)

        excluded = [m for m in ("PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER")
                    if m not in mechanisms]
        kwargs.update(authenticator=authenticator, auth_required=True,
                      auth_require_tls=mode != "plain",
                      auth_exclude_mechanism=excluded)
        handler = TokenCapture(out_dir, user, password, log)
    else:
        handler = realservers.RawCapture(out_dir)
    controller = Controller(handler, hostname="127.0.0.1", port=port,
                            server_hostname="localhost", **kwargs)
    controller.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main(sys.argv)
