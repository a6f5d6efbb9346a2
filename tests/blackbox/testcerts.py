"""Test certificates for the TLS tests, made with the `openssl` command.

`make_certs(directory)` writes a test CA and server certificates signed by
it, and returns a `Certs` record of their paths:

    ca          the test CA (point SSL_CERT_FILE at it)
    good        for localhost and 127.0.0.1, valid now
    wrong_name  for other.invalid only, valid now
    expired     for localhost and 127.0.0.1, valid in 2020 only
    unknown_ca  for localhost and 127.0.0.1, signed by a CA nobody trusts

Each certificate entry is a (certificate file, key file) pair. Making them
takes about a second (RSA 2048); `shared_certs()` makes one set per test
process.
"""

import atexit
import collections
import os
import shutil
import ssl
import subprocess
import tempfile

Certs = collections.namedtuple("Certs", "ca good wrong_name expired unknown_ca")

_shared = None


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _make_ca(directory, name):
    key, cert = name + ".key", name + ".pem"
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
             "-out", cert, "-days", "30", "-subj", "/CN=Kelpie test CA " + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return cert, key


_CA_CONF = """[ca]
default_ca = test
[test]
dir = .
database = {name}.index
new_certs_dir = .
serial = {name}.serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
"""


def _make_server(directory, name, ca, san, dates=None):
    """A server certificate signed by ca; dates (start, end) as
    YYYYMMDDHHMMSSZ, else valid from now for 30 days."""
    key, csr, cert = name + ".key", name + ".csr", name + ".pem"
    cn = san.split(",")[0].split(":", 1)[1]
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + san,
             cwd=directory)
    conf = os.path.join(directory, name + ".cnf")
    with open(conf, "w") as f:
        f.write(_CA_CONF.format(name=name))
    open(os.path.join(directory, name + ".index"), "w").close()
    with open(os.path.join(directory, name + ".serial"), "w") as f:
        f.write("%016X\n" % (abs(hash(name)) & 0xFFFFFFFFFFFF | 0x1000))
    args = ["ca", "-batch", "-config", conf, "-cert", ca[0], "-keyfile", ca[1],
            "-in", csr, "-out", cert, "-notext"]
    if dates:
        args += ["-startdate", dates[0], "-enddate", dates[1]]
    else:
        args += ["-days", "30"]
    _openssl(*args, cwd=directory)
    return os.path.join(directory, cert), os.path.join(directory, key)


def make_certs(directory):
    os.makedirs(directory, exist_ok=True)
    ca = _make_ca(directory, "ca")
    rogue = _make_ca(directory, "rogue")
    local = "DNS:localhost,IP:127.0.0.1"
    ca_path = os.path.join(directory, ca[0])
    return Certs(
        ca=ca_path,
        good=_make_server(directory, "good", ca, local),
        wrong_name=_make_server(directory, "wrong", ca, "DNS:other.invalid"),
        expired=_make_server(directory, "expired", ca, local,
                             ("20200101000000Z", "20200201000000Z")),
        unknown_ca=_make_server(directory, "unknown", rogue, local))


def shared_certs():
    """One set of certificates for the whole test process."""
    global _shared
    if _shared is None:
        directory = tempfile.mkdtemp(prefix="kelpie-certs-")
        atexit.register(shutil.rmtree, directory, True)
        _shared = make_certs(directory)
    return _shared


def server_context(pair):
    """A server-side ssl.SSLContext for a (certificate, key) pair."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pair[0], pair[1])
    return context
