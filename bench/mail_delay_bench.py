#!/usr/bin/python3
"""Mail download over a line with a round trip: a private Dovecot on
127.0.0.1 behind the loopback delay proxy (bench/delay_proxy.py), at no
delay and at a 50 ms round trip (25 ms each way, an ordinary home line).
kelpie fetches N messages of S bytes one command at a time and with -P
(pipelining), and in the same invocation on the same mailbox, refilled
before every run, the peer mpop (which pipelines) and a Python poplib
RETR/DELE loop (one command at a time, stores nothing) do the same. The
medians and the ratios are printed.

    bench/mail_delay_bench.py [--bin DIR] [--count N] [--size S] [--repeat R]
                              [--delays MS,MS]

mpop/-P above 1.00 means kelpie -P is faster than mpop; plain/-P is what
pipelining gains. Every run is bounded by a timeout.
"""

import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))
sys.path.insert(0, HERE)

import realservers  # noqa: E402
from delay_proxy import DelayProxy  # noqa: E402
from mail_bench import median_run, message, run_kelpie, run_mpop, run_poplib  # noqa: E402


class Through:
    """The server as seen through the proxy: its port is the proxy's."""

    def __init__(self, port):
        self.port = port


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.environ.get("KELPIE_BIN",
                                                    os.path.join(REPO, "build", "release",
                                                                 "bin")))
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--size", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--delays", default="0,50", help="round trips in ms")
    a = ap.parse_args()
    kelpie = os.path.join(os.path.abspath(a.bin), "kelpie")
    if not os.access(kelpie, os.X_OK):
        raise SystemExit("no kelpie in %s (use --bin)" % a.bin)
    has_mpop = shutil.which("mpop") is not None
    messages = [message(i, a.size) for i in range(a.count)]
    print("mail download of %d x %d bytes from Dovecot through a delay proxy, "
          "median of %d runs%s" % (a.count, a.size, a.repeat,
                                   "" if has_mpop else "; mpop not installed"))
    print("%8s %9s %9s %9s %9s %9s %9s" % ("rtt ms", "kelpie", "kelpie -P", "mpop", "loop",
                                           "plain/-P", "mpop/-P"))
    with realservers.Dovecot(apop=False) as pop:
        pop.start()
        for rtt in (int(x) for x in a.delays.split(",")):
            with DelayProxy(pop.port, rtt / 2000.0) as proxy:
                through = Through(proxy.port)
                plain = median_run(pop, messages, a.repeat, lambda w: run_kelpie(
                    kelpie, pop, w, [], port=proxy.port))
                piped = median_run(pop, messages, a.repeat, lambda w: run_kelpie(
                    kelpie, pop, w, ["-P"], port=proxy.port))
                mpop = (median_run(pop, messages, a.repeat, lambda w: run_mpop(through, w))
                        if has_mpop else None)
                loop = median_run(pop, messages, a.repeat, lambda w: run_poplib(through, w))
            print("%8d %9.3f %9.3f %9s %9.3f %9.2f %9s" % (
                rtt, plain, piped, "%.3f" % mpop if mpop else "-", loop, plain / piped,
                "%.2f" % (mpop / piped) if mpop else "-"))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
