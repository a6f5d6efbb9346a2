#!/usr/bin/python3
"""Mail download speed: kelpie fetches N messages of S bytes from a private
Dovecot POP3 server on 127.0.0.1 (started here, stopped at the end) and the
run's messages/s and bytes/s are printed.

    bench/mail_bench.py [--bin DIR] [--cases N:S,N:S,...] [--repeat R]

DIR is the directory of the built programs (default build/release/bin).
Each case is run R times (default 3) in each mode and the median is shown:
  default  RETR and DELE per message, QUIT at the end (the packet is flushed
           to disk before it)
  -r       RETR only (nothing deleted, nothing to flush)
  -D       one connection per message (QUIT, flush and new login each time)
  tls      the first case over pop3s:// against a second Dovecot (test
           certificates made by openssl), beside the same case over pop3://
           on that server, with the ratio TLS / plain
The mailbox is refilled before every run. The loopback quick-ACK setting of
the machine changes the figures (see shared notes on the loopback stall);
it is printed with them.
"""

import argparse
import os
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


def run_once(kelpie, pop, messages, options, scheme="pop3", port=None, env=None):
    pop.clear()
    pop.inject(messages)
    work = tempfile.mkdtemp(prefix="kb-")
    url = "%s://kelpie:kelpiepw@localhost:%d" % (scheme, port or pop.port)
    started = time.monotonic()
    r = subprocess.run([kelpie, "-n", *options, url], cwd=work, capture_output=True,
                       env=dict({"HOME": work, "PATH": "/usr/bin:/bin"}, **(env or {})),
                       timeout=600)
    elapsed = time.monotonic() - started
    if r.returncode != 0:
        raise SystemExit("kelpie failed (%d): %s %s" % (r.returncode, r.stdout[-500:],
                                                        r.stderr[-500:]))
    size = os.path.getsize(os.path.join(work, "0000001.MSG"))
    subprocess.run(["rm", "-rf", work], check=False)
    return elapsed, size


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "release", "bin"))
    ap.add_argument("--cases", default=DEFAULT_CASES)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    kelpie = os.path.join(os.path.abspath(a.bin), "kelpie")
    if not os.access(kelpie, os.X_OK):
        raise SystemExit("no kelpie in %s (use --bin)" % a.bin)
    cases = [tuple(int(x) for x in c.split(":")) for c in a.cases.split(",")]
    print("mail download from Dovecot on 127.0.0.1 (loopback quick-ACK: %s), "
          "median of %d runs" % (quickack_state(), a.repeat))
    print("%-8s %7s %8s %9s %10s %12s" % ("mode", "N", "S", "seconds", "msgs/s", "bytes/s"))
    with realservers.Dovecot(apop=True) as pop:
        pop.start()
        for count, size in cases:
            messages = [message(i, size) for i in range(count)]
            for mode, options in (("default", []), ("-r", ["-r"]), ("-D", ["-D"])):
                if mode == "-D" and count > 1000:
                    continue  # one login per message: the small cases tell enough
                runs = [run_once(kelpie, pop, messages, options) for _ in range(a.repeat)]
                seconds = statistics.median(t for t, _ in runs)
                packet = runs[0][1]
                print("%-8s %7d %8d %9.3f %10.0f %12.0f"
                      % (mode, count, size, seconds, count / seconds, packet / seconds))
                sys.stdout.flush()
    tls_row(kelpie, cases[0], a.repeat)


def tls_row(kelpie, case, repeat):
    """The first case over pop3s:// beside pop3:// on the same server."""
    from testcerts import shared_certs  # noqa: E402 (tests/blackbox)
    certs = shared_certs()
    count, size = case
    messages = [message(i, size) for i in range(count)]
    env = {"SSL_CERT_FILE": certs.ca}
    with realservers.Dovecot(apop=False, tls=certs.good) as pop:
        pop.start()
        plain = statistics.median(run_once(kelpie, pop, messages, [])[0]
                                  for _ in range(repeat))
        tls = statistics.median(run_once(kelpie, pop, messages, [], "pop3s", pop.tls_port,
                                         env)[0] for _ in range(repeat))
    print("%-8s %7d %8d %9.3f %10.0f   plain %.3f s, TLS/plain %.2f"
          % ("tls", count, size, tls, count / tls, plain, tls / plain))


if __name__ == "__main__":
    main()
