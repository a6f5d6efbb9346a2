#!/usr/bin/python3
"""News over a long line: kelpie fetches N text articles from a private INN
on 127.0.0.1 behind the loopback delay proxy (bench/delay_proxy.py) with
-t 1 and -t 4, with and without -P (requests in flight, and compression,
which INN offers), beside suck and a plain Python reader that pipelines
ARTICLE commands on one connection (depth 16 and 100), at each one-way
delay given (default 0 and 25 ms, a 0 and 50 ms round trip). Then the
bytes on the wire for the same fetch with and without -P, counted by a
relay in front of INN.

    bench/news_delay_bench.py [--bin DIR] [--articles N] [--delays MS,MS] [--repeat R]

Each figure is the median of R runs (default 1); every run is bounded by a
timeout. The ratios are suck / kelpie (above 1: faster than suck) and
kelpie / plain reader at depth 100 (below 1.5 is the goal for -t 4 -P).
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))
sys.path.insert(0, HERE)

import realservers  # noqa: E402
from delay_proxy import DelayProxy  # noqa: E402

GROUP = "kelpie.delay"
WIRE_GROUP = "kelpie.wire"
RUN_LIMIT = 600  # seconds for one run of any program


def text_body(i):
    return "".join("Line %d of article %d, plain text as news mostly is, words repeating.\n"
                   % (k, i) for k in range(40))


def run_kelpie(kelpie, port, threads, options, group=GROUP):
    work = tempfile.mkdtemp(prefix="kd-")
    try:
        with open(os.path.join(work, "newsrc"), "wb") as f:
            f.write(b"%s: 0\r\n" % group.encode())
        argv = [kelpie, "-m", "-t", str(threads)] + list(options)
        argv.append("nntp://127.0.0.1:%d" % port)
        started = time.monotonic()
        r = subprocess.run(argv, cwd=work, env={"HOME": work, "PATH": "/usr/bin:/bin"},
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=RUN_LIMIT)
        wall = time.monotonic() - started
        if r.returncode != 0:
            raise SystemExit("kelpie failed with %d: %s" % (r.returncode, r.stdout[-800:]))
        return wall
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_suck(port):
    work = tempfile.mkdtemp(prefix="kds-")
    try:
        with open(os.path.join(work, "sucknewsrc"), "w") as f:
            f.write("%s 0\n" % GROUP)
        os.mkdir(os.path.join(work, "Msgs"))
        argv = ["suck", "127.0.0.1:%d" % port, "-M", "-H", "-K", "-n", "-q", "-c",
                "-dd", work, "-dm", os.path.join(work, "Msgs"), "-dt", work]
        started = time.monotonic()
        r = subprocess.run(argv, cwd=work, env={"HOME": work, "PATH": "/usr/bin:/bin"},
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=RUN_LIMIT)
        if r.returncode != 0:
            raise SystemExit("suck failed with %d: %s" % (r.returncode, r.stderr[-800:]))
        return time.monotonic() - started
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_reader(port, depth, count):
    """A plain reader: GROUP, then ARTICLE 1..count with depth in flight."""
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=RUN_LIMIT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = sock.makefile("rb")
    f.readline()
    sock.sendall(b"GROUP %s\r\n" % GROUP.encode())
    first = int(f.readline().split()[2])
    numbers = list(range(first, first + count))
    sent = got = 0
    while got < len(numbers):
        batch = b""
        while sent < len(numbers) and sent - got < depth:
            batch += b"ARTICLE %d\r\n" % numbers[sent]
            sent += 1
        if batch:
            sock.sendall(batch)
        status = f.readline()
        if status.startswith(b"220"):
            while f.readline() != b".\r\n":
                pass
        got += 1
    sock.sendall(b"QUIT\r\n")
    f.readline()
    sock.close()
    return time.monotonic() - started


class CountingRelay:
    """Counts the bytes INN sends to the client through it."""

    def __init__(self, port):
        self.target, self.to_client = port, 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            for end in (client, server):  # no Nagle wait on the relay's own writes
                end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, True), daemon=True).start()

    def _pump(self, source, sink, counted):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            if counted:
                with self.lock:
                    self.to_client += len(data)
            try:
                sink.sendall(data)
            except OSError:
                return

    def close(self):
        self.listener.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "release", "bin"))
    ap.add_argument("--articles", type=int, default=300)
    ap.add_argument("--wire-articles", type=int, default=2000)
    ap.add_argument("--delays", default="0,25", help="one-way delays in ms")
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    kelpie = os.path.join(os.path.abspath(a.bin), "kelpie")
    if not os.access(kelpie, os.X_OK):
        raise SystemExit("no kelpie in %s (use --bin)" % a.bin)
    has_suck = shutil.which("suck") is not None
    with realservers.Inn(groups=(GROUP, WIRE_GROUP)) as inn:
        inn.start()
        n = a.articles
        for group, count in ((GROUP, n), (WIRE_GROUP, a.wire_articles)):
            arts = [realservers.make_article(group, "%s %d" % (group, i), text_body(i))
                    for i in range(count)]
            for start in range(0, count, 1000):
                inn.inject(arts[start:start + 1000])
        for delay_ms in (float(d) for d in a.delays.split(",")):
            print("\n%d text articles, one-way delay %g ms (round trip %g ms), median of %d"
                  % (n, delay_ms, 2 * delay_ms, a.repeat))
            with DelayProxy(inn.reader_port, delay_ms / 1000.0) as proxy:
                def median(f):
                    return statistics.median(f() for _ in range(a.repeat))
                suck = median(lambda: run_suck(proxy.port)) if has_suck else None
                reader = {d: median(lambda d=d: run_reader(proxy.port, d, n)) for d in (16, 100)}
                print("%-22s %8s %10s %12s" % ("run", "seconds", "suck / it", "it / reader100"))
                if suck is not None:
                    print("%-22s %8.3f %10s %12.2f" % ("suck", suck, "1.00", suck / reader[100]))
                for d in (16, 100):
                    print("%-22s %8.3f %10s %12.2f" % (
                        "reader depth %d" % d, reader[d],
                        "%.2f" % (suck / reader[d]) if suck else "-", reader[d] / reader[100]))
                for threads in (1, 4):
                    for options in ((), ("-P",)):
                        wall = median(lambda: run_kelpie(kelpie, proxy.port, threads, options))
                        print("%-22s %8.3f %10s %12.2f" % (
                            "kelpie -t%d %s" % (threads, " ".join(options)), wall,
                            "%.2f" % (suck / wall) if suck else "-", wall / reader[100]))
                        sys.stdout.flush()
        print("\nbytes on the wire from INN for %d text articles (-t 1):" % a.wire_articles)
        sizes = {}
        for options in ((), ("-P",)):
            relay = CountingRelay(inn.reader_port)
            try:
                run_kelpie(kelpie, relay.port, 1, options, WIRE_GROUP)
                time.sleep(0.2)  # the relay's last chunk
            finally:
                relay.close()
            sizes[options] = relay.to_client
            print("  kelpie -t1 %-4s %10d bytes" % (" ".join(options), relay.to_client))
        print("  compressed / plain: %.3f" % (sizes[("-P",)] / sizes[()]))


if __name__ == "__main__":
    main()
