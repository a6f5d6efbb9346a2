#!/usr/bin/python3
"""Mail download speed against its peers: kelpie fetches N messages of S
bytes from a private Dovecot POP3 server on 127.0.0.1 (started here, stopped
at the end), and in the same invocation, on the same mailbox refilled before
every run, the peer mpop (--keep=off --only-new=off, into an mbox) and a
Python poplib RETR/DELE loop that stores nothing (the one-command-at-a-time
floor) do the same. The medians and the ratios are printed.

    bench/mail_bench.py [--bin DIR] [--cases N:S,N:S,...] [--repeat R]

DIR is the directory of the built programs (default build/release/bin).
Each case is run R times (default 3) per program; kelpie also runs with -r
(RETR only) and, for the small cases, with -D (one connection per message).
kelpie/loop is the cost over the floor (lower is better, 1.00 is the floor);
mpop/kelpie is how many times faster kelpie is than mpop. A last row runs
the first case over pop3s:// against a second Dovecot (test certificates
made by openssl), beside the same case over pop3:// on that server, the runs
taken in turn, with the ratio TLS / plain, without and with -P (goal for
-P: TLS at most 1.3 times plain); then the poplib loop over both,
as a reference for what the server's TLS costs a client that waits for each
answer (Dovecot's login process relays every TLS connection to the POP3
process). The loopback
quick-ACK setting of the machine changes the figures; it is printed with
them.
"""

import argparse
import os
import poplib
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))

import realservers  # noqa: E402

DEFAULT_CASES = "1000:5000,200:100000,3000:1000"
TLS_GOAL = 1.3  # pop3s / pop3 with -P


def message(i, size):
    head = (b"From: Sender <s%d@kelpie.test>\nTo: kelpie@localhost\n"
            b"Subject: bench %d\n\n" % (i, i))
    line = b"lorem ipsum dolor sit amet kelpie packet mail pop3 apop retr dele\n"
    body = line * max(0, (size - len(head)) // len(line) + 1)
    return (head + body)[:size - 1] + b"\n"


def quickack_state():
    try:
        out = subprocess.run(["ip", "route", "show", "table", "local", "127.0.0.1"],
                             capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return "on" if "quickack 1" in out else "off"


def timed(argv, work, env=None):
    started = time.monotonic()
    r = subprocess.run(argv, cwd=work, capture_output=True, stdin=subprocess.DEVNULL,
                       env=dict({"HOME": work, "PATH": "/usr/bin:/bin"}, **(env or {})),
                       timeout=600)
    elapsed = time.monotonic() - started
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s %s" % (argv[0], r.returncode,
                                                    r.stdout[-500:], r.stderr[-500:]))
    return elapsed


def run_kelpie(kelpie, pop, work, options, scheme="pop3", port=None, env=None):
    url = "%s://%s:%s@localhost:%d" % (scheme, realservers.USER, realservers.PASSWORD,
                                       port or pop.port)
    return timed([kelpie, "-n", *options, url], work, env)


def run_mpop(pop, work):
    mbox = os.path.join(work, "mbox")
    open(mbox, "wb").close()
    return timed(["mpop", "--host=127.0.0.1", "--port=%d" % pop.port, "--tls=off",
                  "--auth=user", "--user=" + realservers.USER,
                  "--passwordeval=echo " + realservers.PASSWORD,
                  "--keep=off", "--only-new=off",
                  "--uidls-file=" + os.path.join(work, "uidls"),
                  "--delivery=mbox," + mbox, "--quiet"], work)


def run_poplib(pop, _work, tls_port=None, ca=None):
    started = time.monotonic()
    if tls_port:
        context = ssl.create_default_context(cafile=ca)
        client = poplib.POP3_SSL("localhost", tls_port, context=context, timeout=60)
    else:
        client = poplib.POP3("127.0.0.1", pop.port, timeout=60)
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client.user(realservers.USER)
    client.pass_(realservers.PASSWORD)
    count, _size = client.stat()
    for n in range(1, count + 1):
        client.retr(n)
        client.dele(n)
    client.quit()
    return time.monotonic() - started


def median_run(pop, messages, repeat, run, deletes=True):
    """The median seconds of `repeat` runs, each on the mailbox refilled
    with messages; a run that deletes must leave it empty."""
    times = []
    for _ in range(repeat):
        pop.clear()
        pop.inject(messages)
        work = tempfile.mkdtemp(prefix="kb-")
        try:
            times.append(run(work))
            if deletes and pop.remaining():
                raise SystemExit("a run left mail on the server")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.environ.get("KELPIE_BIN",
                                                    os.path.join(REPO, "build", "release",
                                                                 "bin")))
    ap.add_argument("--cases", default=DEFAULT_CASES)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    kelpie = os.path.join(os.path.abspath(a.bin), "kelpie")
    if not os.access(kelpie, os.X_OK):
        raise SystemExit("no kelpie in %s (use --bin)" % a.bin)
    has_mpop = shutil.which("mpop") is not None
    cases = [tuple(int(x) for x in c.split(":")) for c in a.cases.split(",")]
    print("mail download from Dovecot on 127.0.0.1 (loopback quick-ACK: %s), "
          "median of %d runs%s" % (quickack_state(), a.repeat,
                                   "" if has_mpop else "; mpop not installed"))
    print("%6s %7s %9s %9s %9s %9s %9s %11s %11s" % (
        "N", "S", "kelpie", "mpop", "loop", "kelpie -r", "kelpie -D",
        "kelpie/loop", "mpop/kelpie"))
    with realservers.Dovecot(apop=True) as pop:
        pop.start()
        for count, size in cases:
            messages = [message(i, size) for i in range(count)]
            k = median_run(pop, messages, a.repeat,
                           lambda w: run_kelpie(kelpie, pop, w, []))
            m = median_run(pop, messages, a.repeat,
                           lambda w: run_mpop(pop, w)) if has_mpop else None
            loop = median_run(pop, messages, a.repeat, lambda w: run_poplib(pop, w))
            # -r leaves the mailbox full: refilled anyway before each run.
            r_only = median_run(pop, messages, a.repeat,
                                lambda w: run_kelpie(kelpie, pop, w, ["-r"]), deletes=False)
            d = (median_run(pop, messages, a.repeat,
                            lambda w: run_kelpie(kelpie, pop, w, ["-D"]))
                 if count <= 1000 else None)
            print("%6d %7d %9.3f %9s %9.3f %9.3f %9s %11.2f %11s" % (
                count, size, k, "%.3f" % m if m else "-", loop, r_only,
                "%.3f" % d if d else "-", k / loop, "%.2f" % (m / k) if m else "-"))
            sys.stdout.flush()
    tls_row(kelpie, cases[0], a.repeat)


def tls_row(kelpie, case, repeat):
    """The first case over pop3s:// beside pop3:// on the same server."""
    from testcerts import shared_certs  # noqa: E402 (tests/blackbox)
    certs = shared_certs()
    count, size = case
    messages = [message(i, size) for i in range(count)]
    env = {"SSL_CERT_FILE": certs.ca}
    rows = {"kelpie": ([], []), "kelpie -P": ([], []), "poplib": ([], [])}
    with realservers.Dovecot(apop=False, tls=certs.good) as pop:
        pop.start()
        # Plain and TLS in turn, so that a change of the machine's load
        # falls on both.
        for _ in range(repeat):
            for name, options in (("kelpie", []), ("kelpie -P", ["-P"])):
                rows[name][0].append(median_run(
                    pop, messages, 1, lambda w: run_kelpie(kelpie, pop, w, options)))
                rows[name][1].append(median_run(
                    pop, messages, 1, lambda w: run_kelpie(kelpie, pop, w, options, "pop3s",
                                                           pop.tls_port, env)))
            rows["poplib"][0].append(median_run(
                pop, messages, 1, lambda w: run_poplib(pop, w)))
            rows["poplib"][1].append(median_run(
                pop, messages, 1, lambda w: run_poplib(pop, w, pop.tls_port, certs.ca)))
    for name, (plains, tlss) in rows.items():
        plain, tls = statistics.median(plains), statistics.median(tlss)
        goal = ""
        if name == "kelpie -P":
            goal = "  goal <= %.2f: %s" % (TLS_GOAL, "met" if tls / plain <= TLS_GOAL
                                           else "MISSED")
        print("tls %-9s: %d x %d bytes over pop3s %.3f s, plain %.3f s, TLS/plain %.2f%s"
              % (name, count, size, tls, plain, tls / plain, goal))


if __name__ == "__main__":
    main()
