"""Shared helpers for the black-box tests of kelpie, replyadd, gleaner and
recaster.

Programs
    `program("kelpie")` is the path of a built program: the directory comes
    from the environment variable KELPIE_BIN (CTest sets it, and KELPIE_BUILD
    to the build directory), else build/release/bin of this checkout.

Sandboxes
    `Sandbox()` (or `sandbox(self)` inside a TestCase, removed by addCleanup)
    is a fresh temporary directory with two folders: `home` (the HOME of the
    programs) and `work` (their current directory, where packets live).
    ``sb.write("AREAS", b"...")`` writes under work (``home=True``: under
    home), ``sb.read(...)``, ``sb.files()`` lists work. KELPIE_KEEP=1 keeps
    sandboxes for a look after a failure.

Running
    ``sb.run("kelpie", "-s", url, timeout=30)`` runs a program in work with a
    clean environment (PATH, HOME=home, TZ=UTC, LC_ALL=C, the sanitizer
    options; NNTPSERVER, MAILER, POSTER and YARN only when given in `env`)
    and returns a `Result`: ``code``, ``stdout``/``stderr`` (bytes),
    ``out``/``err`` (Latin-1 str) and ``timed_out``. A program still running
    after `timeout` seconds is killed with its process group, and the test
    fails (unless ``expect_timeout=True``). A sanitizer report on standard
    error fails the test too, whatever the exit code (``sanitizer_ok=True``
    turns that off). ``sb.start(...)`` starts a program in the background and
    returns a `Running` (``signal``, ``wait``, ``kill``), for signal tests.

Packets
    `read_areas(dir)` gives the AREAS lines as (prefix, name, encoding),
    `read_framed(path)` the messages of a length-framed message file,
    `whole_frames(path)` those of one a killed run left (and whether its
    last frame is cut),
    `read_packet(dir)` and `packet_messages(dir)` parse the whole packet frame
    by frame (AssertionError on a broken frame), `mail_area(dir)` gives the
    messages of the mail area, `parse_newsrc(text)` and
    `newly_marked_whole(...)` check a newsrc against the packet,
    `frame(messages)` builds one, `find_nocase(dir, name)` finds a packet file
    by name without regard to letter case, `crlf(text)` turns LF into CR LF
    for the text files (newsrc, score, REPLIES).

Full disks
    `can_mount_tmpfs()` says whether a test may mount a small tmpfs;
    `full_disk_then_room(sb, url, size)` runs kelpie on one that fills up,
    then again after it grew.

Ports
    `unused_port()` is a port of 127.0.0.1 on which nothing listens, kept
    that way until the process ends (for "connection refused" cases).
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEFAULT_TIMEOUT = 60.0

# Exit code a sanitizer uses here: far from the programs' own codes, so a
# report can never pass for an expected exit status.
SANITIZER_EXIT = 86
_SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer",
                    b"runtime error:", b"SUMMARY: UndefinedBehaviorSanitizer",
                    b"ERROR: ThreadSanitizer", b"AddressSanitizer:DEADLYSIGNAL")

# Variables that change what the programs do; never inherited from the
# environment of the test run.
_PROGRAM_VARIABLES = ("NNTPSERVER", "MAILER", "POSTER", "YARN")


def bin_dir():
    """The directory of the built programs."""
    d = os.environ.get("KELPIE_BIN")
    if d:
        return os.path.abspath(d)
    return os.path.join(REPO, "build", "release", "bin")


def build_dir():
    d = os.environ.get("KELPIE_BUILD")
    return os.path.abspath(d) if d else os.path.dirname(bin_dir())


def program(name):
    """The path of the built program `name`; FileNotFoundError when absent."""
    path = os.path.join(bin_dir(), name)
    if not os.access(path, os.X_OK):
        raise FileNotFoundError("program %s not built: %s (set KELPIE_BIN to the directory "
                                "of the built programs)" % (name, path))
    return path


def _with_defaults(current, defaults):
    # Later options win, so the caller's own settings come last.
    return defaults if not current else defaults + ":" + current


def program_env(home, extra=None):
    """The environment a program runs with (see the module docstring)."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "TZ": "UTC",
        "LC_ALL": "C",
        "ASAN_OPTIONS": _with_defaults(os.environ.get("ASAN_OPTIONS"),
                                       "exitcode=%d:abort_on_error=0:detect_leaks=1"
                                       % SANITIZER_EXIT),
        "UBSAN_OPTIONS": _with_defaults(os.environ.get("UBSAN_OPTIONS"),
                                        "print_stacktrace=1:halt_on_error=1:exitcode=%d"
                                        % SANITIZER_EXIT),
        "LSAN_OPTIONS": _with_defaults(os.environ.get("LSAN_OPTIONS"),
                                       "exitcode=%d" % SANITIZER_EXIT),
    }
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class Result:
    """The outcome of one program run."""

    def __init__(self, args, code, stdout, stderr, timed_out=False):
        self.args = list(args)
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.timed_out = timed_out

    @property
    def out(self):
        return self.stdout.decode("latin-1")

    @property
    def err(self):
        return self.stderr.decode("latin-1")

    @property
    def sanitizer_report(self):
        return any(m in self.stderr for m in _SANITIZER_MARKS) or self.code == SANITIZER_EXIT

    def __str__(self):
        def cut(b):
            t = b.decode("latin-1")
            return t if len(t) <= 4000 else t[:2000] + "\n[...]\n" + t[-2000:]
        return ("command: %s\nexit code: %s%s\n--- stdout ---\n%s\n--- stderr ---\n%s"
                % (" ".join(self.args), self.code, " (timed out)" if self.timed_out else "",
                   cut(self.stdout), cut(self.stderr)))

    __repr__ = __str__


def _check(result, expect_timeout, sanitizer_ok):
    if result.timed_out and not expect_timeout:
        raise AssertionError("program did not end in time\n%s" % result)
    if result.sanitizer_report and not sanitizer_ok:
        raise AssertionError("sanitizer report\n%s" % result)
    return result


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class Running:
    """A program started in the background by `Sandbox.start`."""

    def __init__(self, proc, args, expect_timeout, sanitizer_ok):
        self.proc = proc
        self.args = args
        self.pid = proc.pid
        self._expect_timeout = expect_timeout
        self._sanitizer_ok = sanitizer_ok

    def signal(self, sig):
        """Sends `sig` to the program itself (not its group)."""
        self.proc.send_signal(sig)

    def poll(self):
        return self.proc.poll()

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the end, at most `timeout` s (then kills the group);
        returns the Result (checked as by `Sandbox.run`)."""
        timed_out = False
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            _kill_group(self.proc)
            out, err = self.proc.communicate()
        result = Result(self.args, self.proc.returncode, out, err, timed_out)
        return _check(result, self._expect_timeout, self._sanitizer_ok)

    def kill(self):
        _kill_group(self.proc)
        self.proc.communicate()


class Sandbox:
    """A temporary directory with `home` and `work` (see the module docstring)."""

    def __init__(self, prefix="kt-"):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.path, "home")
        self.work = os.path.join(self.path, "work")
        os.mkdir(self.home)
        os.mkdir(self.work)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def cleanup(self):
        if os.environ.get("KELPIE_KEEP") == "1":
            return
        shutil.rmtree(self.path, ignore_errors=True)

    def _path(self, name, home):
        return os.path.join(self.home if home else self.work, name)

    def write(self, name, data, home=False, mode=None):
        """Writes bytes (or a Latin-1 str) to work/name (home/name); returns the path."""
        path = self._path(name, home)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode("latin-1") if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read(self, name, home=False):
        with open(self._path(name, home), "rb") as f:
            return f.read()

    def exists(self, name, home=False):
        return os.path.exists(self._path(name, home))

    def files(self, home=False):
        """The sorted names in work (home)."""
        return sorted(os.listdir(self.home if home else self.work))

    def _argv(self, prog, args):
        path = prog if os.sep in prog else program(prog)
        return [path] + [str(a) for a in args]

    def start(self, prog, *args, env=None, cwd=None, stdin=None,
              expect_timeout=False, sanitizer_ok=False):
        """Starts a program in the background; returns a Running. `stdin`
        is bytes for its standard input (None: /dev/null)."""
        argv = self._argv(prog, args)
        proc = subprocess.Popen(argv, cwd=cwd or self.work, env=program_env(self.home, env),
                                stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        if stdin is not None:
            try:
                proc.stdin.write(stdin)
            except BrokenPipeError:
                pass
            proc.stdin.close()
            # communicate() in Running.wait would flush the closed pipe.
            proc.stdin = None
        return Running(proc, argv, expect_timeout, sanitizer_ok)

    def run(self, prog, *args, env=None, cwd=None, stdin=None, timeout=DEFAULT_TIMEOUT,
            expect_timeout=False, sanitizer_ok=False):
        """Runs a program to its end (see the module docstring); returns a Result."""
        argv = self._argv(prog, args)
        timed_out = False
        proc = subprocess.Popen(argv, cwd=cwd or self.work, env=program_env(self.home, env),
                                stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            out, err = proc.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            _kill_group(proc)
            out, err = proc.communicate()
        result = Result(argv, proc.returncode, out, err, timed_out)
        return _check(result, expect_timeout, sanitizer_ok)


def sandbox(test):
    """A Sandbox removed when the TestCase `test` ends."""
    sb = Sandbox()
    test.addCleanup(sb.cleanup)
    return sb


# ---- packets --------------------------------------------------------------------------
def find_nocase(directory, name):
    """The path of `name` in `directory`: the exact name if it exists, else
    the one entry equal to it ignoring ASCII case; None when there is none."""
    exact = os.path.join(directory, name)
    if os.path.exists(exact):
        return exact
    want = name.lower()
    for entry in sorted(os.listdir(directory)):
        if entry.lower() == want:
            return os.path.join(directory, entry)
    return None


def read_areas(directory):
    """The lines of AREAS as (prefix, area name, encoding) tuples; [] without
    an AREAS file. Raises AssertionError on a line that is not three
    tab-separated fields ended by LF."""
    path = find_nocase(directory, "AREAS")
    if path is None:
        return []
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise AssertionError("AREAS does not end with LF: %r" % data[-40:])
    out = []
    for line in data.split(b"\n")[:-1]:
        fields = line.decode("latin-1").split("\t")
        if len(fields) != 3:
            raise AssertionError("ill AREAS line: %r" % line)
        out.append(tuple(fields))
    return out


def read_framed(path):
    """The messages of a length-framed message file (4-byte big-endian length,
    then the text). Raises AssertionError when the framing does not add up."""
    with open(path, "rb") as f:
        data = f.read()
    out, pos = [], 0
    while pos < len(data):
        if pos + 4 > len(data):
            raise AssertionError("%s: %d stray bytes at the end" % (path, len(data) - pos))
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        pos += 4
        if pos + n > len(data):
            raise AssertionError("%s: message at %d wants %d bytes, %d left"
                                 % (path, pos - 4, n, len(data) - pos))
        out.append(data[pos:pos + n])
        pos += n
    return out


def whole_frames(path):
    """The whole messages of a length-framed message file that a killed run
    may have left, and whether its last frame is cut: a kill stops a write
    short (at a page boundary), and only the next run cuts the frame off."""
    with open(path, "rb") as f:
        data = f.read()
    out, pos = [], 0
    while pos < len(data):
        if pos + 4 > len(data):
            return out, True
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        if pos + 4 + n > len(data):
            return out, True
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out, False


def read_packet(directory):
    """Parses the packet in `directory` frame by frame, as a reader would:
    a list of (prefix, area, encoding, messages) per AREAS line, where
    messages is the list of whole messages of a binary area ("b"/"B"
    encodings) and None for the others. Raises AssertionError naming the
    file and offset where a frame does not add up, so a packet left broken
    by a fault never passes."""
    out = []
    for prefix, area, encoding in read_areas(directory):
        messages = None
        if encoding[:1] in ("b", "B"):
            path = find_nocase(directory, prefix + ".MSG")
            if path is None:
                raise AssertionError("AREAS lists %s, but %s.MSG is missing" % (prefix, prefix))
            messages = read_framed(path)
        out.append((prefix, area, encoding, messages))
    return out


def packet_messages(directory, area=None):
    """Every whole message of the packet's binary areas, in file order;
    only those of `area` when given. Raises AssertionError on a broken
    frame (see `read_packet`)."""
    found = []
    for _prefix, name, _encoding, messages in read_packet(directory):
        if messages is not None and (area is None or name == area):
            found.extend(messages)
    return found


def mail_area(directory):
    """The messages of the packet's mail area (the first AREAS line for
    "Email" in the "bn" encoding) in `directory`; [] when there is none."""
    areas = [a for a in read_areas(directory) if a[1:] == ("Email", "bn")]
    if not areas:
        return []
    return read_framed(find_nocase(directory, areas[0][0] + ".MSG"))


def header_value(message, name):
    """The value of the first header line `name` (ASCII case ignored) of a
    message (bytes), or None."""
    head = message.split(b"\n\n", 1)[0]
    want = name.lower().encode("latin-1") + b":"
    for line in head.split(b"\n"):
        if line.lower().startswith(want):
            return line[len(want):].strip().decode("latin-1")
    return None


def parse_newsrc(text):
    """A newsrc (str, CR LF or LF) as {group: set of read numbers}; groups
    with "!" (unsubscribed) are included too, and a lone "0" (nothing read:
    articles are numbered from 1) gives the empty set."""
    marks = {}
    for line in text.replace("\r\n", "\n").split("\n"):
        if not line.strip():
            continue
        cut = min(i for i in (line.find(":"), line.find("!"), len(line)) if i >= 0)
        group, ranges = line[:cut], line[cut + 1:]
        numbers = set()
        for part in ranges.replace(" ", "").split(","):
            if part in ("", "0"):
                continue
            low, _, high = part.partition("-")
            numbers.update(range(int(low), int(high or low) + 1))
        marks[group] = numbers
    return marks


def newly_marked_whole(before, after, packet_dir, number_of_id):
    """The newsrc check after a fault in a news fetch: the articles that the
    run marked read (newsrc text `before` -> `after`) must be exactly those
    whole in the packet. `number_of_id` maps (group, Message-ID) to the
    article number on the server. Returns (marked, whole), each a set of
    (group, number), for an assertEqual."""
    old, new = parse_newsrc(before), parse_newsrc(after)
    marked = {(g, n) for g, nums in new.items() for n in nums - old.get(g, set())}
    whole = set()
    for _prefix, area, _encoding, messages in read_packet(packet_dir):
        for message in messages or []:
            key = (area, header_value(message, "Message-ID"))
            if key in number_of_id:
                whole.add((area, number_of_id[key]))
    return marked, whole


def frame(messages):
    """A length-framed message file's bytes from a list of bytes/str."""
    out = bytearray()
    for m in messages:
        m = m.encode("latin-1") if isinstance(m, str) else m
        out += struct.pack(">I", len(m)) + m
    return bytes(out)


def crlf(text):
    """LF line ends to CR LF (str or bytes), for the programs' text files."""
    if isinstance(text, str):
        return text.replace("\r\n", "\n").replace("\n", "\r\n")
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


# Sockets that keep the ports of unused_port() bound until the process ends.
_HELD_PORTS = []


def unused_port():
    """A port of 127.0.0.1 on which nothing listens, now or later in this
    process: the port stays bound, without listening, until the process
    ends. Were it released, the next server of a parallel test binding
    port 0 could be given it, and the connection meant to be refused would
    reach that server."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _HELD_PORTS.append(s)
    return s.getsockname()[1]


def can_mount_tmpfs():
    """True if this process may mount a small tmpfs in a mount namespace of
    its own (root with unshare), as the full-disk tests do."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-m", "sh", "-c",
                            "mount -t tmpfs -o size=1m tmpfs /mnt 2>/dev/null"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def full_disk_then_room(sb, url, size, timeout=120):
    """Runs "kelpie -n url" twice in a mount namespace of its own, in a
    packet directory on a tmpfs of `size` (e.g. "600k") that grows to
    16 MiB between the runs: the first run fills the disk, the second finds
    room. Returns (second run's Result, first run's exit code, first run's
    standard error, the directory the packet was copied to). Requires:
    can_mount_tmpfs()."""
    disk = os.path.join(sb.path, "disk")
    saved = os.path.join(sb.path, "saved")
    os.mkdir(disk)
    os.mkdir(saved)
    script = ('mount -t tmpfs -o size=%s tmpfs "$1" || exit 99; cd "$1"; '
              '"$2" -n "$3" >first.out 2>first.err; echo $? >first.code; '
              'mv first.* "$4"; mount -o remount,size=16m "$1" || exit 98; '
              '"$2" -n "$3"; code=$?; cp -a . "$4"; exit $code' % size)
    r = sb.run(shutil.which("unshare"), "-m", "sh", "-c", script, "sh", disk,
               program("kelpie"), url, saved, timeout=timeout)
    with open(os.path.join(saved, "first.code")) as f:
        first_code = int(f.read())
    with open(os.path.join(saved, "first.err")) as f:
        first_err = f.read()
    return r, first_code, first_err, saved


def wait_for(predicate, timeout=10.0, interval=0.02):
    """Polls predicate() until true or `timeout` s passed; returns its last
    value. For outside processes only (files appearing); threads of the
    test have their own events."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


__all__ = ["can_mount_tmpfs", "full_disk_then_room", "bin_dir", "build_dir", "program",
           "program_env", "Result", "Running", "Sandbox", "sandbox", "find_nocase", "read_areas",
           "read_framed", "mail_area", "frame", "crlf", "unused_port", "wait_for",
           "SANITIZER_EXIT"]
