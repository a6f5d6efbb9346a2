#!/usr/bin/python3
"""News fetch speed: kelpie fetches N articles of about S bytes from a private
INN on 127.0.0.1 (started here, stopped at the end) with -t 1, 4 and 20 and
each reading strategy, beside the same fetch by suck in the same run.

    bench/news_bench.py [--bin DIR] [--articles N] [--size S] [--repeat R] [--no-tls]
                        [--tls-only]

For each configuration the median of R runs (default 3) is printed:
articles/s, MB/s of packet, CPU seconds per 1000 articles and peak RSS,
and the ratios to suck (wall time: suck / kelpie, so above 1 is faster;
CPU: kelpie / suck, so below 1 is cheaper). Two more rows time a run with
nothing new (the newsrc marks every article), alone and behind 100 000
unsubscribed groups in the newsrc: start-up and end without work (goal for
the first: under 20 ms). The goal lines judge -t 1 against suck (no slower). suck runs as
"suck HOST:PORT -M -H -K -n -q -c" with a sucknewsrc of the group at 0
(its data, message and temporary directories in a fresh directory).
kelpie's peak RSS is bounded by the workers times the largest article
(each worker holds one article in memory while it copies it), plus the
touched part of the thread stacks: a job thread is kept for the next job,
so their number is the most jobs that ran at once (printed at the end),
not one per article.

The TLS row fetches the same articles with -t 20 (default strategy) over
nntps:// from a TLS nnrpd of the same INN (nnrpd -S, a test certificate
made by openssl at run time), beside the same fetch over nntp://, the
runs taken in turn; it prints the ratio TLS / plain (20 handshakes per
run).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))

import realservers  # noqa: E402

GROUP = "kelpie.bench"
NOTHING_NEW_GOAL = 0.020  # seconds for a run with nothing new


def body(i, size):
    line = b"lorem ipsum dolor sit amet kelpie news packet nntp article %d\n" % i
    return (line * (size // len(line) + 1))[:size].decode("latin-1")


def rss_and_threads(pid):
    """VmHWM in KiB and the thread count of a running process (0, 0 once
    it is gone)."""
    rss = threads = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        pass
    return rss, threads


def timed(argv, cwd, env):
    """Runs argv; returns (wall seconds, CPU seconds, peak RSS KiB, code,
    most threads seen). The peaks are sampled from /proc while it runs (the
    rusage maximum would count the forked interpreter before the exec)."""
    started = time.monotonic()
    with open(os.path.join(cwd, "stderr.txt"), "wb") as err:
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                stderr=err)
    peak = most_threads = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        rss, threads = rss_and_threads(proc.pid)
        peak, most_threads = max(peak, rss), max(most_threads, threads)
        time.sleep(0.005)
    wall = time.monotonic() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, peak, proc.returncode, most_threads


def packet_bytes(work):
    return sum(os.path.getsize(os.path.join(work, f)) for f in os.listdir(work)
               if f.upper().endswith(".MSG"))


def run_kelpie(kelpie, port, threads, strategy, url="nntp://127.0.0.1:%d", env=None,
               newsrc=None):
    work = tempfile.mkdtemp(prefix="kb-")
    try:
        with open(os.path.join(work, "newsrc"), "wb") as f:
            f.write(newsrc if newsrc is not None else b"%s: 0\r\n" % GROUP.encode())
        argv = [kelpie, "-m", "-t", str(threads)]
        if strategy is not None:
            argv += ["-S", str(strategy)]
        argv.append(url % port)
        wall, cpu, rss, code, threads = timed(
            argv, work, dict({"HOME": work, "PATH": "/usr/bin:/bin"}, **(env or {})))
        if code != 0:
            with open(os.path.join(work, "stderr.txt"), "rb") as f:
                raise SystemExit("kelpie failed with %d: %s" % (code, f.read()[-800:]))
        return wall, cpu, rss, packet_bytes(work), threads
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_suck(port):
    work = tempfile.mkdtemp(prefix="ks-")
    try:
        with open(os.path.join(work, "sucknewsrc"), "w") as f:
            f.write("%s 0\n" % GROUP)
        os.mkdir(os.path.join(work, "Msgs"))
        # The data, message and temporary directories in work: the
        # package's own sucknewsrc under /etc/suck is not used.
        argv = ["suck", "127.0.0.1:%d" % port, "-M", "-H", "-K", "-n", "-q", "-c",
                "-dd", work, "-dm", os.path.join(work, "Msgs"), "-dt", work]
        wall, cpu, rss, code, _ = timed(argv, work, {"HOME": work, "PATH": "/usr/bin:/bin"})
        if code != 0:
            with open(os.path.join(work, "stderr.txt"), "rb") as f:
                raise SystemExit("suck failed with %d: %s" % (code, f.read()[-800:]))
        return wall, cpu, rss
    finally:
        shutil.rmtree(work, ignore_errors=True)


def median_of(runs, i):
    return statistics.median(r[i] for r in runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "release", "bin"))
    ap.add_argument("--articles", type=int, default=10000)
    ap.add_argument("--size", type=int, default=3000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-tls", action="store_true", help="leave out the TLS row")
    ap.add_argument("--tls-only", action="store_true",
                    help="only the TLS row (no suck, no strategy grid)")
    a = ap.parse_args()
    kelpie = os.path.join(os.path.abspath(a.bin), "kelpie")
    if not os.access(kelpie, os.X_OK):
        raise SystemExit("no kelpie in %s (use --bin)" % a.bin)
    if shutil.which("suck") is None and not a.tls_only:
        raise SystemExit("suck is not installed (apt-get install suck)")
    from testcerts import shared_certs  # noqa: E402 (tests/blackbox)
    certs = shared_certs()
    with realservers.Inn(groups=(GROUP,), tls=certs.good) as inn:
        inn.start()
        arts = [realservers.make_article(GROUP, "bench %d" % i, body(i, a.size))
                for i in range(a.articles)]
        for start in range(0, len(arts), 1000):
            inn.inject(arts[start:start + 1000])
        largest = max(len(x) for x in arts)
        if a.tls_only:
            tls_row(kelpie, inn, certs, a.articles, a.repeat)
            return
        sucks = [run_suck(inn.reader_port) for _ in range(a.repeat)]
        s_wall, s_cpu, s_rss = (median_of(sucks, i) for i in range(3))
        n = a.articles
        print("news fetch of %d articles of about %d bytes from INN on 127.0.0.1, "
              "median of %d runs" % (n, a.size, a.repeat))
        print("%-14s %9s %9s %8s %11s %9s %10s %9s" % (
            "run", "seconds", "arts/s", "MB/s", "CPU s/1000", "RSS KiB", "wall x", "CPU x"))
        print("%-14s %9.3f %9.0f %8s %11.3f %9d %10s %9s" % (
            "suck", s_wall, n / s_wall, "-", s_cpu * 1000 / n, s_rss, "1.00", "1.00"))
        most_threads = 0
        goals = []
        for threads in (1, 4, 20):
            for strategy in (0, 1, 2):
                runs = [run_kelpie(kelpie, inn.reader_port, threads, strategy)
                        for _ in range(a.repeat)]
                wall, cpu, rss, size = (median_of(runs, i) for i in range(4))
                most_threads = max([most_threads] + [r[4] for r in runs])
                print("%-14s %9.3f %9.0f %8.2f %11.3f %9d %10.2f %9.2f" % (
                    "kelpie -t%d -S%d" % (threads, strategy), wall, n / wall,
                    size / wall / 1e6, cpu * 1000 / n, rss, s_wall / wall,
                    cpu / s_cpu if s_cpu > 0 else 0.0))
                if threads == 1:
                    goals.append("suck/kelpie -t1 -S%d %.2f >= 1.00: %s" % (
                        strategy, s_wall / wall, "met" if s_wall >= wall else "MISSED"))
                sys.stdout.flush()
        for goal in goals:
            print("goal: " + goal)
        # Start-up and end without work: every article read already, and
        # the same with 100 000 unsubscribed groups before the group.
        read_all = b"%s: 1-%d\r\n" % (GROUP.encode(), n)
        big = b"".join(b"bench.other.group%d! 1-%d\r\n" % (i, 1000 + i % 5000)
                       for i in range(100000)) + read_all
        for name, newsrc in (("nothing new", read_all), ("100k groups", big)):
            runs = [run_kelpie(kelpie, inn.reader_port, 1, None, newsrc=newsrc)
                    for _ in range(a.repeat)]
            wall = median_of(runs, 0)
            goal = ""
            if name == "nothing new":
                goal = "; goal < %.3f s: %s" % (NOTHING_NEW_GOAL, "met" if wall <
                                                NOTHING_NEW_GOAL else "MISSED")
            print("kelpie -t1, %s: %.3f s wall, %.3f s CPU, %d KiB RSS%s" % (
                name, wall, median_of(runs, 1), median_of(runs, 2), goal))
            sys.stdout.flush()
        print("peak RSS bound: workers x largest article = 20 x %d bytes = %d KiB of "
              "article buffers, plus the touched part of %d KiB stacks of at most %d "
              "threads seen at once (job threads are kept for the next job, so they "
              "number the jobs that ran at once, not the articles), plus the program's "
              "own" % (largest, 20 * largest // 1024, 256, most_threads))
        if not a.no_tls:
            tls_row(kelpie, inn, certs, n, a.repeat)


def tls_row(kelpie, inn, certs, n, repeat):
    """-t 20 over nntps:// beside nntp://, the runs taken in turn so that the
    machine's load falls on both alike."""
    env = {"SSL_CERT_FILE": certs.ca}
    plain, tls = [], []
    for _ in range(repeat):
        plain.append(run_kelpie(kelpie, inn.reader_port, 20, None))
        tls.append(run_kelpie(kelpie, inn.tls_port, 20, None, "nntps://localhost:%d", env))
    if median_of(tls, 3) != median_of(plain, 3):
        raise SystemExit("the nntps packet differs in size from the plain one")
    p_wall, t_wall = median_of(plain, 0), median_of(tls, 0)
    p_cpu, t_cpu = median_of(plain, 1), median_of(tls, 1)
    print("%-14s %9.3f %9.0f %8.2f %11.3f %9d   plain %.3f s (CPU %.3f s/1000), "
          "TLS/plain %.2f (CPU %.2f)" % (
              "kelpie -t20 tls", t_wall, n / t_wall, median_of(tls, 3) / t_wall / 1e6,
              t_cpu * 1000 / n, median_of(tls, 2), p_wall, p_cpu * 1000 / n,
              t_wall / p_wall, t_cpu / p_cpu if p_cpu > 0 else 0.0))


if __name__ == "__main__":
    main()
