#!/usr/bin/python3
"""Speed of the packet tools: recaster and gleaner over a packet of about
100 MB (1 000 mails in one area, 20 000 articles in 20 news areas) that
this script makes, beside `cat` of the same files to /dev/null as the
limit, with each program's peak RSS (which should stay near the largest
message, not the packet).

    bench/tools_bench.py [--bin DIR] [--repeat R] [--dir PARENT]

DIR is the directory of the built programs (default build/release/bin).
Each program runs R times (default 3); the median is shown. recaster
rewrites the packet in place, so it runs on a fresh copy each time (the
copy is not timed); its figure includes flushing the converted files to
disk before they replace the old ones, which `cat` does not do. The row
"cp+sync" is the least that writing the same bytes to disk costs here:
`cp` of the message files into a new directory and `sync` of each copy.
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
WORDS = b"lorem ipsum dolor sit amet kelpie packet news mail soup areas".split()


def text(rnd, size, head):
    body = bytearray()
    while len(head) + len(body) < size:
        body += b" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(4, 12))) + b"\n"
        if rnd.random() < 0.02:
            body += b"From the archive\n"
    return head + bytes(body)


def make_packet(directory, mails=1000, groups=20, articles=20000, seed=3):
    """Writes the packet; returns (total bytes of message files, largest
    message)."""
    rnd = random.Random(seed)
    areas = [b"0000001\tEmail\tbn\n"]
    largest = 0
    with open(os.path.join(directory, "0000001.MSG"), "wb") as f:
        for i in range(mails):
            m = text(rnd, rnd.choice((1000, 3000, 5000, 8000, 20000)),
                     b"From: s%d@kelpie.test\nSubject: mail %d\n\n" % (i, i))
            largest = max(largest, len(m))
            f.write(struct.pack(">I", len(m)) + m)
    per_group = articles // groups
    for g in range(groups):
        prefix = b"%07d" % (g + 2)
        group = b"bench.group%d" % g
        areas.append(prefix + b"\t" + group + b"\tBn\n")
        with open(os.path.join(directory, prefix.decode() + ".MSG"), "wb") as f:
            for i in range(per_group):
                subject = b"Linux news %d" % i if i % 97 == 0 else b"article %d" % i
                a = text(rnd, rnd.choice((2000, 4000, 5000, 6000, 9000)),
                         b"Path: x\nFrom: a%d@kelpie.test\nNewsgroups: %s\nSubject: %s\n"
                         b"Message-ID: <b%d.%d@kelpie.test>\n\n" % (i, group, subject, g, i))
                largest = max(largest, len(a))
                f.write(struct.pack(">I", len(a)) + a)
    with open(os.path.join(directory, "AREAS"), "wb") as f:
        f.write(b"".join(areas))
    total = sum(os.path.getsize(os.path.join(directory, n)) for n in os.listdir(directory)
                if n.endswith(".MSG"))
    return total, largest


def high_water_kib(pid):
    """VmHWM of a running process (its own address space since exec), or
    None once it has ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def timed(argv, cwd):
    """Runs argv in cwd; returns (seconds, peak RSS in KiB). The peak is
    sampled from /proc every millisecond while the program runs: the rusage
    of a child started from this process would count this process's own
    size, which the high-water mark keeps across exec."""
    with open(os.devnull, "wb") as null:
        started = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, stdout=null, stderr=null)
        peak = 0
        while proc.poll() is None:
            peak = max(peak, high_water_kib(proc.pid) or 0)
            time.sleep(0.001)
        elapsed = time.monotonic() - started
    if proc.returncode != 0:
        raise SystemExit("%s failed with %d" % (" ".join(argv), proc.returncode))
    return elapsed, peak


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "release", "bin"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="parent of the scratch directory")
    a = ap.parse_args()
    bindir = os.path.abspath(a.bin)
    for name in ("recaster", "gleaner"):
        if not os.access(os.path.join(bindir, name), os.X_OK):
            raise SystemExit("no %s in %s (use --bin)" % (name, bindir))
    scratch = tempfile.mkdtemp(prefix="kelpie-tools-bench-", dir=a.dir)
    try:
        packet = os.path.join(scratch, "packet")
        os.mkdir(packet)
        total, largest = make_packet(packet)
        names = sorted(n for n in os.listdir(packet) if n.endswith(".MSG"))
        mb = total / 1e6
        print("packet: %.1f MB in %d message files, largest message %d bytes"
              % (mb, len(names), largest))
        print("%-10s %9s %9s %9s %8s %12s" % ("program", "seconds", "MB/s", "cat s", "ratio",
                                              "peak RSS KiB"))
        cat = statistics.median(timed(["cat", *names], packet)[0] for _ in range(a.repeat))
        rows = []
        runs = []
        for _ in range(a.repeat):
            work = os.path.join(scratch, "work")
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(packet, work)
            os.sync()  # the copy's own writeback is not recaster's
            runs.append(timed([os.path.join(bindir, "recaster")], work))
        rows.append(("recaster", runs))
        runs = [timed([os.path.join(bindir, "gleaner"), "-q", "linux", "found", "GLEAN"],
                      packet) for _ in range(a.repeat)]
        rows.append(("gleaner", runs))
        for name, runs in rows:
            seconds = statistics.median(t for t, _ in runs)
            rss = max(r for _, r in runs)
            print("%-10s %9.3f %9.1f %9.3f %8.2f %12d"
                  % (name, seconds, mb / seconds, cat, seconds / cat, rss))
        print("%-10s %9.3f %9.1f" % ("cat", cat, mb / cat))
        copies = []
        for _ in range(a.repeat):
            copy = os.path.join(scratch, "copy")
            shutil.rmtree(copy, ignore_errors=True)
            os.mkdir(copy)
            os.sync()
            copies.append(timed(["sh", "-c", 'd=$1; shift; cp "$@" "$d" && cd "$d" && sync "$@"',
                                 "sh", copy, *names], packet)[0])
            os.rename(copy, copy + ".old")  # removed untimed, as recaster's old files are not
            shutil.rmtree(copy + ".old")
        copied = statistics.median(copies)
        recast = statistics.median(t for t, _ in rows[0][1])
        print("%-10s %9.3f %9.1f %9.3f %8.2f   (recaster / cp+sync %.2f)"
              % ("cp+sync", copied, mb / copied, cat, copied / cat, recast / copied))
        sys.stdout.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
