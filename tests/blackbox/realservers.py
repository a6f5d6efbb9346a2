#!/usr/bin/python3
"""Real POP3, NNTP and SMTP servers on 127.0.0.1 for the black-box tests.

Each server runs in a state directory of its own (/tmp/kr-XXXXXXXX, kept
short because INN's control socket path must fit in 108 bytes) on free
ports, so tests may run in parallel and the release and sanitizer
runs never meet. Nothing of the system instances (/etc/news, /etc/dovecot,
ports 25, 110, 119) is touched: /etc/news only serves as a template.

    import realservers
    class MailTest(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.pop = realservers.Dovecot(apop=True).start_for(cls)
        def test_x(self):
            self.pop.clear()
            self.pop.inject([b"From: a@x\\nSubject: s\\n\\nbody\\n"])
            url = "pop3://kelpie:kelpiepw@127.0.0.1:%d" % self.pop.port
            ...
            self.assertEqual(self.pop.remaining(), [])

Servers (each a context manager; `start()` returns the server, `stop()`
stops it by the process ids it recorded and removes its state directory;
``start_for(test)`` starts and registers the stop as a cleanup of a TestCase
instance or class):

`Dovecot(apop=True)`
    Dovecot POP3 on ``port``, users kelpie and kelpie2, both with password
    kelpiepw. With apop the greeting carries a time stamp and APOP works;
    without it the greeting is plain "+OK Dovecot (Debian) ready.".
    ``inject(messages, user)`` delivers messages (bytes with LF line ends)
    into the maildir, in order; ``remaining(user)`` the messages still there,
    in delivery order; ``clear(user)`` empties the mailbox (no restart).

`Inn(groups=(...), moderated=(...))`
    INN: innd on ``peer_port`` (IHAVE, MODE STREAM / TAKETHIS; localhost is a
    peer), nnrpd on ``reader_port`` (anonymous reading, POST and IHAVE;
    AUTHINFO accepted) and on ``auth_port`` (AUTHINFO USER kelpie / PASS
    kelpiepw required). ``create_group(name)`` adds a group;
    ``inject(articles, ihave=False)`` offers articles (see `make_article`)
    by TAKETHIS (or IHAVE) and returns their Message-IDs;
    ``group_info(name)`` is (count, low, high) or None; ``article(group, n)``
    and ``article_by_id(mid)`` read an article back over a new reader
    connection (bytes with LF line ends, or None); ``numbers(group)`` lists
    the article numbers in a group.

`SmtpSink()`
    aiosmtpd on ``port`` (run by /usr/bin/python3) that keeps every message
    byte for byte: ``messages()`` returns one dict per DATA in arrival
    order with ``eml`` (the bytes after dot-unstuffing, CR LF kept),
    ``helo``, ``mail_from``, ``rcpt_tos``, ``mail_options`` and ``peer``;
    ``clear()`` forgets them.

When a server package is missing, `start` raises unittest.SkipTest if the
test run is not root; as root it raises ServerError (scripts/deps.sh installs
the packages before the tests run). Leftovers of a run that died (its
recorded owner process is gone) are stopped and removed at the next start.

Command line (for scripts/demo):
    realservers.py demo-up DIR [--mails N] [--articles N] [--group NAME]
        starts Dovecot and INN with N mails for kelpie and N articles in
        NAME, records them in DIR/servers.json and prints shell assignments
        (POP3_PORT, NNTP_PORT, NNTP_AUTH_PORT, NNTP_PEER_PORT, GROUP). The
        servers belong to the calling process (--owner PID, default the
        parent): when it dies without demo-down, the next start cleans up.
    realservers.py demo-down DIR
        stops what demo-up recorded in DIR.
    realservers.py sweep
        stops and removes the leftovers of dead owners.
"""

import argparse
import atexit
import glob
import grp
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"          # the interpreter python3-aiosmtpd belongs to
HOST = "127.0.0.1"
USER, USER2, PASSWORD = "kelpie", "kelpie2", "kelpiepw"
STATE_PARENT = "/tmp"
STATE_PREFIX = "kr-"
STATE_FILE = "kelpie-state.json"
START_TIMEOUT = 20.0                 # seconds for a server to come up
STOP_TIMEOUT = 5.0                   # seconds for a process to end after SIGTERM
IO_TIMEOUT = 20.0                    # seconds for one reply of a server
START_ATTEMPTS = 3                   # fresh ports after a port collision
CLEAR_PASSES = 20                    # a mailbox being cleared while Dovecot renames in it
FIXED_PORT_LOW = 20000               # free_ports picks from here up to the ephemeral range
INN_BIN = "/usr/lib/news/bin"
INN_TEMPLATE = "/etc/news"
POSTFIX_MASTER = "/usr/lib/postfix/sbin/master"
DEFAULT_GROUPS = ("kelpie.test", "kelpie.cross", "kelpie.empty")


class ServerError(RuntimeError):
    """A server could not be started or did not answer as expected."""


class _PortTaken(Exception):
    """Another process took a port between choosing and binding it."""


def is_root():
    return os.geteuid() == 0


# ---- processes --------------------------------------------------------------------------
def _stat_fields(pid):
    """(state, ppid, start time) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read().decode("latin-1")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    rest = data[data.rfind(")") + 2:].split()
    # rest[0] is field 3 (state); ppid is field 4, starttime field 22
    return rest[0], int(rest[1]), int(rest[19])


def start_time(pid):
    f = _stat_fields(pid)
    return None if f is None else f[2]


def alive(pid, started=None):
    """True while `pid` runs (a zombie counts as ended) and, when `started`
    is given, is still the process that started at that time."""
    f = _stat_fields(pid)
    if f is None or f[0] == "Z":
        return False
    return started is None or f[2] == started


def _descendants(roots):
    """Every live process below the given pids."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            f = _stat_fields(int(entry))
            if f is not None and f[0] != "Z":
                children.setdefault(f[1], []).append(int(entry))
    out, todo = [], list(roots)
    while todo:
        for c in children.get(todo.pop(), []):
            if c not in out:
                out.append(c)
                todo.append(c)
    return out


def _listen_inodes(port):
    """Inodes of the sockets listening on `port` (IPv4 and IPv6)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except FileNotFoundError:
            pass
    return inodes


def _socket_inodes(pids):
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            pass
    return inodes


def _port_owner(port, pids):
    """'ours' when one of `pids` (or a child) listens on `port`, 'other' when
    someone else does, None when nobody listens."""
    listening = _listen_inodes(port)
    if not listening:
        return None
    ours = _socket_inodes(list(pids) + _descendants(pids))
    return "ours" if listening & ours else "other"


def _ephemeral_range():
    """The kernel's range for automatically bound ports (first, last)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first, last = (int(x) for x in f.read().split())
        return first, last
    except (OSError, ValueError):
        return 32768, 60999


def free_ports(count):
    """`count` distinct ports of 127.0.0.1 that are free right now.

    They come from below the kernel's ephemeral range: a port from inside
    it may be taken as the local end of some outgoing connection (every
    client of every test run on this machine makes them) in the time
    before the daemon binds it, and a daemon that logs only to syslog,
    like nnrpd, then just exits. Collisions with another run's choice stay
    possible; `_wait_listening` recognises them."""
    first, _ = _ephemeral_range()
    low = FIXED_PORT_LOW if first - FIXED_PORT_LOW >= 1000 else 1024
    socks, ports = [], []
    try:
        while len(ports) < count:
            port = random.randrange(low, first)
            if port in ports:
                continue
            s = socket.socket()
            try:
                s.bind((HOST, port))
            except OSError:
                s.close()
                continue
            socks.append(s)
            ports.append(port)
    finally:
        for s in socks:
            s.close()
    return ports


def _port_bindable(port):
    """False when another socket holds `port` of 127.0.0.1, listening or
    not (a daemon that set SO_REUSEADDR could not bind it either)."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((HOST, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _signal(pid, sig, group):
    try:
        if group and os.getpgid(pid) == pid:
            os.killpg(pid, sig)
        else:
            os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _wait_all_gone(procs, timeout):
    """Waits until every (pid, start) in `procs` ended; True when they did."""
    deadline = time.monotonic() + timeout
    while True:
        if not any(alive(p, s) for p, s in procs):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)


def stop_processes(procs):
    """Stops recorded processes [(pid, start time), ...] and everything they
    started: SIGTERM to each one's process group, then to the children still
    there, then SIGKILL. Only processes whose start time still matches are
    signalled (a pid may have been reused)."""
    procs = [(p, s) for p, s in procs if alive(p, s)]
    if not procs:
        return
    kids = [(k, start_time(k)) for k in _descendants([p for p, _ in procs])]
    for pid, _ in procs:
        _signal(pid, signal.SIGTERM, group=True)
    everything = procs + [(k, s) for k, s in kids if s is not None]
    if _wait_all_gone(everything, STOP_TIMEOUT):
        return
    for pid, s in everything:
        if alive(pid, s):
            _signal(pid, signal.SIGTERM, group=False)
    if _wait_all_gone(everything, 2.0):
        return
    for pid, s in everything:
        if alive(pid, s):
            _signal(pid, signal.SIGKILL, group=False)
    _wait_all_gone(everything, 2.0)


# ---- packages ---------------------------------------------------------------------------
def _have_aiosmtpd():
    if not os.access(PYTHON, os.X_OK):
        return False
    return subprocess.run([PYTHON, "-c", "import aiosmtpd"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


_PACKAGES = {
    "dovecot": ("dovecot-pop3d", lambda: all(os.access(p, os.X_OK) for p in
                                             ("/usr/sbin/dovecot", "/usr/lib/dovecot/pop3"))),
    "inn": ("inn2", lambda: all(os.access(os.path.join(INN_BIN, p), os.X_OK) for p in
                                ("innd", "nnrpd", "ctlinnd", "makedbz"))
            and os.path.isfile(os.path.join(INN_TEMPLATE, "inn.conf"))),
    "smtp": ("python3-aiosmtpd", _have_aiosmtpd),
    "postfix": ("postfix", lambda: os.access(POSTFIX_MASTER, os.X_OK)),
}


def require(kind):
    """Raises unittest.SkipTest (not root) or ServerError (root) when the
    package of server `kind` ("dovecot", "inn", "smtp") is missing."""
    package, present = _PACKAGES[kind]
    if present():
        return
    if not is_root():
        raise unittest.SkipTest("real %s server not installed: the Debian package %s is "
                                "missing (install it as root, or run scripts/deps.sh)"
                                % (kind, package))
    raise ServerError("the Debian package %s is missing; scripts/deps.sh installs it"
                      % package)


# ---- state directories ------------------------------------------------------------------
def _write_json(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.replace(tmp, path)


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _owner_alive(owner):
    return bool(owner) and alive(owner[0], owner[1])


def sweep_stale():
    """Stops and removes the state directories whose owner process is gone
    (a test run that was killed). Directories of live owners stay."""
    for state_file in glob.glob(os.path.join(STATE_PARENT, STATE_PREFIX + "*", STATE_FILE)):
        state = _read_json(state_file)
        if state is None or _owner_alive(state.get("owner")):
            continue
        _stop_state(state)
        shutil.rmtree(os.path.dirname(state_file), ignore_errors=True)


def _stop_state(state):
    """Stops what a state record lists (also from another process)."""
    if state.get("kind") == "inn" and state.get("innconf"):
        innd = [p for p in state.get("procs", []) if p[2] == "innd"]
        if innd and alive(innd[0][0], innd[0][1]):
            _ctlinnd(state["innconf"], ["-t", "10", "shutdown", "kelpie test stop"],
                     check=False)
    stop_processes([(p, s) for p, s, _ in state.get("procs", [])])


def _ctlinnd(innconf, args, check=True):
    r = subprocess.run([os.path.join(INN_BIN, "ctlinnd")] + args,
                       env={"INNCONF": innconf, "PATH": "/usr/bin:/bin"},
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if check and r.returncode != 0:
        raise ServerError("ctlinnd %s failed: %s%s" % (" ".join(args), r.stdout.decode(
            "latin-1"), r.stderr.decode("latin-1")))
    return r


_RUNNING = []        # servers started by this process and not stopped
_RUNNING_LOCK = threading.Lock()


def _stop_all_at_exit():
    with _RUNNING_LOCK:
        servers = list(_RUNNING)
    for s in servers:
        s.stop()


atexit.register(_stop_all_at_exit)


# ---- the common part of every server -----------------------------------------------------
class _Server:
    kind = None

    def __init__(self):
        self.base = None
        self._popens = []
        self._state = None
        self._detached = False

    # -- life cycle
    def start(self, owner=None, detach=False):
        """Starts the server; returns it. `owner` (pid) is the process whose
        end makes the server a leftover (default: this one); with `detach`
        this process does not stop it at exit."""
        if self.base is not None:
            return self
        require(self.kind)
        self._precheck()
        sweep_stale()
        owner = os.getpid() if owner is None else owner
        self._detached = detach
        last = None
        for _ in range(START_ATTEMPTS):
            self._new_state_dir(owner)
            try:
                self._start()
            except _PortTaken as e:
                last = e
                self._teardown()
                continue
            except BaseException:
                self._teardown()
                raise
            if not detach:
                with _RUNNING_LOCK:
                    _RUNNING.append(self)
            return self
        raise ServerError("%s: ports kept being taken by others (%s)" % (self.kind, last))

    def start_for(self, test):
        """Starts the server and stops it when the TestCase instance or class ends."""
        self.start()
        if isinstance(test, type):
            test.addClassCleanup(self.stop)
        else:
            test.addCleanup(self.stop)
        return self

    def stop(self):
        """Stops every recorded process and removes the state directory."""
        if self.base is None:
            return
        with _RUNNING_LOCK:
            if self in _RUNNING:
                _RUNNING.remove(self)
        self._teardown()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def state_dir(self):
        return self.base

    # -- helpers for the subclasses
    def _precheck(self):
        """Raises unittest.SkipTest when this server cannot run for this user."""
    def _new_state_dir(self, owner):
        self.base = tempfile.mkdtemp(prefix=STATE_PREFIX, dir=STATE_PARENT)
        os.chmod(self.base, 0o755)       # daemons running as other users look inside
        self._popens = []
        self._state = {"kind": self.kind, "owner": [owner, start_time(owner)], "procs": [],
                       "ports": {}}
        self._save()

    def _save(self):
        _write_json(os.path.join(self.base, STATE_FILE), self._state)

    def _teardown(self):
        if self.base is None:
            return
        _stop_state(self._state)
        for p in self._popens:
            try:
                p.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        if os.environ.get("KELPIE_KEEP") == "1":
            # for a look at the logs; the next start's sweep removes it
            print("realservers: kept %s" % self.base, file=sys.stderr)
        else:
            shutil.rmtree(self.base, ignore_errors=True)
        self.base = None
        self._popens = []

    def _path(self, *parts):
        return os.path.join(self.base, *parts)

    def _spawn(self, name, argv, run_as=None, env=None):
        """Starts a daemon in its own session with stdin from /dev/null and
        its output in log/NAME.out; records its pid."""
        os.makedirs(self._path("log"), exist_ok=True)
        log = open(self._path("log", name + ".out"), "ab")
        kwargs = {}
        if run_as is not None and is_root():
            kwargs = {"user": run_as, "group": grp.getgrgid(pwd.getpwnam(run_as).pw_gid).gr_name,
                      "extra_groups": []}
        try:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 env=env or {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
                                 cwd=self.base, start_new_session=True, **kwargs)
        finally:
            log.close()
        self._popens.append(p)
        self._state["procs"].append([p.pid, start_time(p.pid), name])
        self._save()
        return p

    def _log_tail(self, name, size=2000):
        try:
            with open(self._path("log", name + ".out"), "rb") as f:
                return f.read()[-size:].decode("latin-1")
        except OSError:
            return ""

    def _wait_listening(self, port, proc, name, deadline, extra_logs=()):
        """Waits until `proc` (or a child) listens on `port`."""
        while True:
            owner = _port_owner(port, [proc.pid])
            if owner == "ours":
                return
            logs = self._log_tail(name) + "".join(self._read_log(p) for p in extra_logs)
            if owner == "other" or "in use" in logs:
                raise _PortTaken("port %d" % port)
            if proc.poll() is not None:
                # nnrpd reports a failed bind only to syslog
                if _port_owner(port, [proc.pid]) == "other" or not _port_bindable(port):
                    raise _PortTaken("port %d (%s ended with %s)" % (port, name, proc.returncode))
                raise ServerError("%s ended with %s before listening on %d:\n%s"
                                  % (name, proc.returncode, port, logs))
            if time.monotonic() >= deadline:
                raise ServerError("%s did not listen on %d within %s s:\n%s"
                                  % (name, port, START_TIMEOUT, logs))
            time.sleep(0.02)

    def _read_log(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()[-2000:].decode("latin-1")
        except OSError:
            return ""

    def _record_ports(self, **ports):
        self._state["ports"].update(ports)
        self._save()


def _own_user():
    return pwd.getpwuid(os.geteuid()).pw_name


def _own_group():
    return grp.getgrgid(os.getegid()).gr_name


def _greeting(port, timeout=IO_TIMEOUT):
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        f = s.makefile("rb")
        line = f.readline()
        f.close()
        return line.decode("latin-1").rstrip("\r\n")


# ---- Dovecot ------------------------------------------------------------------------------
_DOVECOT_CONF = """\
# private instance for one test run: nothing from /etc/dovecot is read
instance_name = kelpie-pop3-{port}
base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/log/dovecot.log
info_log_path = {base}/log/dovecot.log
protocols = pop3
listen = 127.0.0.1
{ssl}disable_plaintext_auth = no
auth_mechanisms = {mechanisms}
auth_verbose = yes
auth_failure_delay = 0
default_login_user = {login_user}
default_internal_user = {internal_user}
{internal_group}mail_location = maildir:{base}/mail/%u/Maildir
mail_uid = {uid}
mail_gid = {gid}
first_valid_uid = 1
mail_fsync = never
pop3_uidl_format = %08Xu%08Xv
{oauth2_passdb}passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {base}/users
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={base}/mail/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
{pop3s}  }}
  service_count = 0
  process_min_avail = 1
{login_chroot}}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
{anvil}service stats {{
  unix_listener stats-reader {{
    mode = 0666
  }}
  unix_listener stats-writer {{
    mode = 0666
  }}
}}
"""


class Dovecot(_Server):
    """A private Dovecot POP3 server (see the module docstring)."""

    kind = "dovecot"

    def __init__(self, apop=True, users=(USER, USER2), password=PASSWORD, tls=None,
                 oauth2_url=None):
        """tls: a (certificate, key) file pair; then `ssl = required` and
        a second port, tls_port, serves POP3 over TLS from the first byte.
        oauth2_url: AUTH XOAUTH2 and OAUTHBEARER too, their tokens checked by
        an oauth2 passdb that POSTs "token=<token>" to this introspection
        URL and takes a JSON answer {"active": true, "username": <user>}."""
        super().__init__()
        self.oauth2_url = oauth2_url
        self.apop = apop
        self.users = tuple(users)
        self.password = password
        self.tls = tls
        self.port = self.tls_port = None
        self._seq = 0

    def _tls_conf(self):
        """The ssl settings and the pop3s listener's body."""
        if not self.tls:
            return "ssl = no\n", "    port = 0\n"
        for name, src in (("tls.pem", self.tls[0]), ("tls.key", self.tls[1])):
            shutil.copy(src, self._path(name))
            os.chmod(self._path(name), 0o600)
        return ("ssl = required\nssl_cert = <%s\nssl_key = <%s\n"
                % (self._path("tls.pem"), self._path("tls.key")),
                "    address = 127.0.0.1\n    port = %d\n    ssl = yes\n" % self.tls_port)

    def _start(self):
        if self.tls:
            self.port, self.tls_port = free_ports(2)
        else:
            (self.port,) = free_ports(1)
        # Dovecot refuses to run mail processes as root: as root they run as nobody.
        if is_root():
            uid, gid = pwd.getpwnam("nobody").pw_uid, pwd.getpwnam("nobody").pw_gid
            login_user, internal_user = "dovenull", "dovecot"
            internal_group = ""
        else:
            # Without root every process runs as ourselves.
            uid, gid = os.geteuid(), os.getegid()
            login_user = internal_user = _own_user()
            internal_group = "default_internal_group = %s\n" % _own_group()
        self._uid, self._gid = uid, gid
        for d in ("run", "state", "log"):
            os.makedirs(self._path(d), exist_ok=True)
        for u in self.users:
            for d in ("new", "cur", "tmp"):
                os.makedirs(self._path("mail", u, "Maildir", d), exist_ok=True)
        if is_root():
            for root, dirs, _ in os.walk(self._path("mail")):
                os.chown(root, uid, gid)
                for d in dirs:
                    os.chown(os.path.join(root, d), uid, gid)
        with open(self._path("users"), "w") as f:
            for u in self.users:
                f.write("%s:{PLAIN}%s\n" % (u, self.password))
        # Clear passwords (APOP needs them): readable by Dovecot's internal
        # user only (as root that is "dovecot", else ourselves).
        if is_root():
            os.chown(self._path("users"), 0, grp.getgrnam(internal_user).gr_gid)
            os.chmod(self._path("users"), 0o640)
        else:
            os.chmod(self._path("users"), 0o600)
        ssl, pop3s = self._tls_conf()
        mechanisms = "plain login apop" if self.apop else "plain login"
        oauth2_passdb = ""
        if self.oauth2_url:
            with open(self._path("oauth2.conf"), "w") as f:
                f.write("introspection_mode = post\n"
                        "introspection_url = %s\n"
                        "username_attribute = username\n"
                        "active_attribute = active\n"
                        "active_value = true\n" % self.oauth2_url)
            mechanisms += " xoauth2 oauthbearer"
            oauth2_passdb = ("passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n"
                             "  args = %s\n}\n" % self._path("oauth2.conf"))
        conf = _DOVECOT_CONF.format(
            ssl=ssl, pop3s=pop3s, port=self.port, base=self.base, uid=uid, gid=gid, login_user=login_user,
            internal_user=internal_user, internal_group=internal_group,
            # chroot needs root
            login_chroot="" if is_root() else "  chroot =\n",
            anvil="" if is_root() else "service anvil {\n  chroot =\n}\n",
            mechanisms=mechanisms, oauth2_passdb=oauth2_passdb)
        with open(self._path("dovecot.conf"), "w") as f:
            f.write(conf)
        self._record_ports(pop3=self.port, pop3s=self.tls_port)
        deadline = time.monotonic() + START_TIMEOUT
        proc = self._spawn("dovecot", ["/usr/sbin/dovecot", "-F", "-c",
                                       self._path("dovecot.conf")])
        self._wait_listening(self.port, proc, "dovecot", deadline,
                             extra_logs=[self._path("log", "dovecot.log")])
        if self.tls:
            self._wait_listening(self.tls_port, proc, "dovecot", deadline,
                                 extra_logs=[self._path("log", "dovecot.log")])
        greeting = _greeting(self.port)
        if not greeting.startswith("+OK"):
            raise ServerError("Dovecot greeted with %r" % greeting)
        self.greeting = greeting

    def maildir(self, user=USER):
        return self._path("mail", user, "Maildir")

    def inject(self, messages, user=USER):
        """Delivers messages (bytes or Latin-1 str, LF line ends) in order;
        returns their file names."""
        md = self.maildir(user)
        names = []
        for m in messages:
            data = m.encode("latin-1") if isinstance(m, str) else bytes(m)
            self._seq += 1
            # Dovecot numbers new mails in the order of their names.
            name = "%d.M%06dP%dQ%d.kelpie,S=%d" % (int(time.time()), self._seq, os.getpid(),
                                                   self._seq, len(data))
            tmp = os.path.join(md, "tmp", name)
            with open(tmp, "wb") as f:
                f.write(data)
            if is_root():
                os.chown(tmp, self._uid, self._gid)
            os.rename(tmp, os.path.join(md, "new", name))
            names.append(name)
        return names

    def _files(self, user):
        md = self.maildir(user)
        files = []
        for d in ("new", "cur"):
            for name in os.listdir(os.path.join(md, d)):
                files.append((name.split(":")[0], os.path.join(md, d, name)))
        return [p for _, p in sorted(files)]

    def remaining(self, user=USER):
        """The messages still in the mailbox, in delivery order."""
        out = []
        for path in self._files(user):
            try:
                with open(path, "rb") as f:
                    out.append(f.read())
            except FileNotFoundError:   # moved new/ -> cur/ meanwhile
                pass
        return out

    def clear(self, user=USER):
        """Empties the mailbox and Dovecot's index of it. Dovecot may still be
        working on the mailbox (the session of a killed client ends on its
        own time) and renames files while they are cleared, its uidlist
        among them: a file that is gone already needs no removing."""
        md = self.maildir(user)
        # A rename may also bring a name that one listing missed (new/ to
        # cur/, uidlist.lock to uidlist): clear until a pass finds nothing.
        for _ in range(CLEAR_PASSES):
            paths = [os.path.join(md, d, name) for d in ("new", "cur", "tmp")
                     for name in _list_if_there(os.path.join(md, d))]
            paths += [os.path.join(md, name) for name in os.listdir(md)
                      if name.startswith("dovecot")]
            if not paths:
                return
            for path in paths:
                _remove_if_there(path)
        raise ServerError("%s: Dovecot keeps writing into the mailbox while "
                          "it is cleared" % md)


def _list_if_there(directory):
    """The names in `directory`; none when it does not exist (yet)."""
    try:
        return os.listdir(directory)
    except FileNotFoundError:
        return []


def _remove_if_there(path):
    """Removes a file or a directory tree; one that is gone is fine."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)  # the next pass sees what stayed
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass


# ---- INN ----------------------------------------------------------------------------------
def _inn_conf_edits(base, ports):
    edits = {
        "domain": "localdomain",
        "pathhost": "news.localdomain",
        "server": "127.0.0.1",
        "port": str(ports["peer"]),
        "nnrpdpostport": str(ports["reader"]),
        "bindaddress": "127.0.0.1",
        "artcutoff": "0",          # fixtures may carry old dates
        "pgpverify": "false",
        "doinnwatch": "false",
        "maxconnections": "200",   # 20 parallel readers and peers
        "icdsynccount": "1",       # a posted article is found by Message-ID at once
        "nnrpdloadlimit": "0",
        "logipaddr": "true",
        "organization": '"kelpie test server"',
        "pathdb": base + "/db",
        "pathetc": base + "/etc",
        "pathrun": base + "/run",
        "pathlog": base + "/log",
        "pathspool": base + "/spool",
        "patharticles": base + "/spool/articles",
        "pathoverview": base + "/spool/overview",
        "pathincoming": base + "/spool/incoming",
        "pathtmp": base + "/spool/incoming/tmp",
        "pathoutgoing": base + "/spool/outgoing",
        "patharchive": base + "/spool/archive",
        "pathhttp": base + "/log",
        "pathfilter": base + "/etc/filter",
    }
    return edits


def _edit_conf(text, edits):
    """Sets "key: value" lines (replacing a line or its comment, else appending)."""
    lines = text.split("\n")
    done = set()
    for i, line in enumerate(lines):
        m = re.match(r"#?\s*([a-z0-9]+):", line)
        if m and m.group(1) in edits and m.group(1) not in done:
            lines[i] = "%s: %s" % (m.group(1), edits[m.group(1)])
            done.add(m.group(1))
    lines += ["%s: %s" % (k, v) for k, v in edits.items() if k not in done]
    return "\n".join(lines).rstrip("\n") + "\n"


def _crypt_sha512(password):
    """crypt(3) SHA-512 hash for ckpasswd, by perl (Essential on Debian; the
    openssl command line tool need not be installed)."""
    salt = "$6$%s$" % os.urandom(6).hex()
    r = subprocess.run(["perl", "-e", "print crypt($ARGV[0], $ARGV[1])", password, salt],
                       capture_output=True, stdin=subprocess.DEVNULL)
    hashed = r.stdout.decode("latin-1").strip()
    if r.returncode != 0 or not hashed.startswith(salt):
        raise ServerError("cannot hash the news password: %s" % r.stderr.decode("latin-1"))
    return hashed


_INN_READERS = """\
auth "localhost" {{
    hosts: "localhost, 127.0.0.1, ::1, stdin"
    auth: "ckpasswd -f {base}/etc/passwd.nntp"
{default}}}
{anonymous}access "authenticated" {{
    users: "{user}"
    newsgroups: "*"
    access: RPAI
    addcanlockuser: none
}}
"""
_INN_ANONYMOUS = """\
access "anonymous" {
    users: "<localhost>"
    newsgroups: "*"
    access: RPAI
    addcanlockuser: none
}
"""


def make_article(group, subject="Test article", body="Body line.\n", message_id=None,
                 sender="Tester <tester@kelpie.test>", date=None, headers=()):
    """An article (bytes, LF line ends) with the headers innd wants in
    transit (Path, From, Newsgroups, Subject, Message-ID, Date), then
    `headers` (lines), an empty line and `body`."""
    global _article_seq
    with _article_lock:
        _article_seq += 1
        n = _article_seq
    if message_id is None:
        message_id = "<k%d.%d.%d@kelpie.test>" % (int(time.time() * 1000), os.getpid(), n)
    if date is None:
        date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())
    lines = ["Path: kelpie.test!not-for-mail", "From: " + sender, "Newsgroups: " + group,
             "Subject: " + subject, "Message-ID: " + message_id, "Date: " + date]
    lines += list(headers)
    text = "\n".join(lines) + "\n\n" + body
    if not text.endswith("\n"):
        text += "\n"
    return text.encode("latin-1")


_article_seq = 0
_article_lock = threading.Lock()


def header_of(article, name):
    """The value of header `name` in an article (bytes), or None."""
    head = article.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0]
    want = name.lower().encode() + b":"
    for line in head.split(b"\n"):
        if line.lower().startswith(want):
            return line[len(want):].strip().decode("latin-1")
    return None


class NntpClient:
    """A minimal NNTP client over one connection (for fixtures and checks)."""

    def __init__(self, port, timeout=IO_TIMEOUT):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buf = b""
        self.greeting = self.readline()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def readline(self):
        while b"\n" not in self._buf:
            data = self.sock.recv(65536)
            # INN answers in two writes; a quick ACK spares the delayed-ACK wait
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            if not data:
                raise ServerError("news server closed the connection")
            self._buf += data
        line, self._buf = self._buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def command(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")
        return self.readline()

    def read_block(self):
        """A dot-ended block as bytes with LF line ends, unstuffed."""
        out = []
        while True:
            line = self.readline()
            if line == ".":
                return "".join(out).encode("latin-1")
            out.append((line[1:] if line.startswith(".") else line) + "\n")

    @staticmethod
    def wire(article):
        """Article bytes (LF or CR LF) as sent: CR LF, dot-stuffed, "."."""
        lines = article.replace(b"\r\n", b"\n").split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        return b"".join((b"." + ln if ln.startswith(b".") else ln) + b"\r\n"
                        for ln in lines) + b".\r\n"


class Inn(_Server):
    """A private INN: innd and two nnrpd daemons (see the module docstring)."""

    kind = "inn"

    def __init__(self, groups=DEFAULT_GROUPS, moderated=(), tls=None):
        """tls: a (certificate, key) file pair; then a third nnrpd
        (`nnrpd -S`, open like reader_port) serves NNTP over TLS from the
        first byte on tls_port."""
        super().__init__()
        self.groups = tuple(groups)
        self.moderated = tuple(moderated)
        self.tls = tls
        self.peer_port = self.reader_port = self.auth_port = self.tls_port = None

    def _precheck(self):
        # innd insists on its compiled-in group; without root we cannot switch to it.
        if not is_root() and os.getegid() != grp.getgrnam("news").gr_gid:
            raise unittest.SkipTest("INN runs only as root or as the news user "
                                    "(innd must run as the news group)")

    @property
    def innconf(self):
        return self._path("etc", "inn.conf")

    def _env(self):
        return {"INNCONF": self.innconf, "PATH": "/usr/bin:/bin", "HOME": self.base}

    def _start(self):
        if self.tls:
            self.peer_port, self.reader_port, self.auth_port, self.tls_port = free_ports(4)
        else:
            self.peer_port, self.reader_port, self.auth_port = free_ports(3)
        ports = {"peer": self.peer_port, "reader": self.reader_port, "auth": self.auth_port}
        if self.tls:
            ports["tls"] = self.tls_port
        self._record_ports(**ports)
        self._state["innconf"] = self.innconf
        self._save()
        self._make_tree(ports)
        news = "news" if is_root() else None
        deadline = time.monotonic() + START_TIMEOUT
        innd = self._spawn("innd", [os.path.join(INN_BIN, "innd"), "-f", "-P",
                                    str(self.peer_port), "-c", "0"], run_as=news,
                           env=self._env())
        self._wait_listening(self.peer_port, innd, "innd", deadline,
                             extra_logs=[self._path("log", "errlog"),
                                         self._path("log", "news.err")])
        self._wait_control(innd, deadline)
        readers = []
        daemons = [(self.reader_port, []), (self.auth_port, ["-c", "readers-auth.conf"])]
        if self.tls:
            daemons.append((self.tls_port, ["-S"]))
        for port, extra in daemons:
            readers.append((port, self._spawn(
                "nnrpd-%d" % port,
                [os.path.join(INN_BIN, "nnrpd"), "-D", "-f", "-n", "-b", HOST, "-p", str(port)]
                + extra, run_as=news, env=self._env())))
        for port, proc in readers:
            self._wait_listening(port, proc, "nnrpd-%d" % port, deadline)
        for port in (self.reader_port, self.auth_port, self.peer_port):  # not TLS
            greeting = _greeting(port)
            if not greeting.startswith("200"):
                raise ServerError("INN on %d greeted with %r" % (port, greeting))

    def _wait_control(self, innd, deadline):
        while True:
            r = _ctlinnd(self.innconf, ["-t", "2", "mode"], check=False)
            if r.returncode == 0:
                return
            if innd.poll() is not None or time.monotonic() >= deadline:
                raise ServerError("innd does not answer ctlinnd: %s\n%s"
                                  % (r.stderr.decode("latin-1"), self._log_tail("innd")))
            time.sleep(0.05)

    def _make_tree(self, ports):
        b = self.base
        for d in ("etc", "db", "run", "log", "spool/articles", "spool/overview",
                  "spool/incoming/tmp", "spool/outgoing", "spool/archive", "spool/innfeed"):
            os.makedirs(os.path.join(b, d), exist_ok=True)
        for name in os.listdir(INN_TEMPLATE):
            src = os.path.join(INN_TEMPLATE, name)
            dst = os.path.join(b, "etc", name)
            if os.path.isdir(src):
                shutil.copytree(src, dst, dirs_exist_ok=True)
            elif os.access(src, os.R_OK):
                shutil.copy2(src, dst)
        edits = _inn_conf_edits(b, ports)
        if self.tls:
            for name, src in (("tls.pem", self.tls[0]), ("tls.key", self.tls[1])):
                shutil.copy(src, os.path.join(b, "etc", name))
            os.chmod(os.path.join(b, "etc", "tls.key"), 0o600)
            edits.update({"tlscertfile": b + "/etc/tls.pem",
                          "tlskeyfile": b + "/etc/tls.key",
                          "tlscapath": b + "/etc"})
        with open(os.path.join(INN_TEMPLATE, "inn.conf")) as f:
            conf = _edit_conf(f.read(), edits)
        files = {
            "etc/inn.conf": conf,
            # no control-message channel, no outgoing feeds
            "etc/newsfeeds": "ME:!*/!local::\n",
            # localhost is a peer of innd: IHAVE and streaming on the peer port
            "etc/incoming.conf": 'streaming: true\nmax-connections: 50\n'
                                 'peer ME {\n  hostname: "localhost, 127.0.0.1, ::1"\n}\n',
            "etc/storage.conf": "method tradspool {\n    newsgroups: *\n    class: 0\n}\n",
            "etc/passwd.nntp": "%s:%s\n" % (USER, _crypt_sha512(PASSWORD)),
            "etc/readers.conf": _INN_READERS.format(base=b, user=USER,
                                                    default='    default: "<localhost>"\n',
                                                    anonymous=_INN_ANONYMOUS),
            "etc/readers-auth.conf": _INN_READERS.format(base=b, user=USER, default="",
                                                         anonymous=""),
            "etc/moderators": "*:%s@localhost\n",
            "db/active": "".join("%s 0000000000 0000000001 %s\n" % (g, f) for g, f in
                                 [("control", "n"), ("control.cancel", "n"), ("junk", "n")]
                                 + [(g, "y") for g in self.groups]
                                 + [(g, "m") for g in self.moderated]),
            "db/active.times": "".join("%s %d kelpie-test\n" % (g, int(time.time()))
                                       for g in self.groups + self.moderated),
            "db/newsgroups": "",
            "db/history": "",
        }
        for rel, text in files.items():
            with open(os.path.join(b, rel), "w") as f:
                f.write(text)
        os.chmod(os.path.join(b, "etc/passwd.nntp"), 0o640)
        if is_root():
            news = pwd.getpwnam("news")
            for root, dirs, names in os.walk(b):
                for n in dirs + names:
                    os.lchown(os.path.join(root, n), news.pw_uid, news.pw_gid)
            os.chown(b, news.pw_uid, news.pw_gid)
        kwargs = {"user": "news", "group": "news", "extra_groups": []} if is_root() else {}
        r = subprocess.run([os.path.join(INN_BIN, "makedbz"), "-i", "-o", "-s", "100000", "-f",
                            os.path.join(b, "db", "history")], env=self._env(), cwd=b,
                           stdin=subprocess.DEVNULL, capture_output=True, **kwargs)
        if r.returncode != 0:
            raise ServerError("makedbz failed: %s" % r.stderr.decode("latin-1"))

    # -- groups and articles
    def create_group(self, name, flag="y"):
        """Adds a newsgroup (flag "m": moderated)."""
        _ctlinnd(self.innconf, ["-s", "-t", "10", "newgroup", name, flag, "kelpie-test"])

    def inject(self, articles, ihave=False, check=True):
        """Offers articles (bytes/str; each needs Message-ID, Path and Date,
        see make_article) on the peer port by TAKETHIS, or IHAVE one at a
        time; returns their Message-IDs. With check, a refused article
        raises ServerError."""
        arts = [a.encode("latin-1") if isinstance(a, str) else bytes(a) for a in articles]
        ids = [header_of(a, "Message-ID") for a in arts]
        if None in ids:
            raise ServerError("article without Message-ID: %r" % arts[ids.index(None)][:200])
        replies = []
        with NntpClient(self.peer_port) as c:
            if ihave:
                for mid, a in zip(ids, arts):
                    r = c.command("IHAVE " + mid)
                    if r.startswith("335"):
                        c.sock.sendall(c.wire(a))
                        r = c.readline()
                    replies.append(r)
            else:
                r = c.command("MODE STREAM")
                if not r.startswith("203"):
                    raise ServerError("MODE STREAM refused: " + r)
                c.sock.sendall(b"".join(b"TAKETHIS " + mid.encode("latin-1") + b"\r\n"
                                        + c.wire(a) for mid, a in zip(ids, arts)))
                replies = [c.readline() for _ in arts]
            c.command("QUIT")
        good = "235" if ihave else "239"
        bad = [(mid, r) for mid, r in zip(ids, replies) if not r.startswith(good)]
        if check and bad:
            raise ServerError("articles refused: %s" % bad)
        return ids

    def group_info(self, group):
        """(count, low, high) of a group, or None when the server lacks it."""
        with NntpClient(self.reader_port) as c:
            r = c.command("GROUP " + group)
            c.command("QUIT")
        if not r.startswith("211"):
            return None
        count, low, high = (int(x) for x in r.split()[1:4])
        return count, low, high

    def _fetch(self, group, ref):
        with NntpClient(self.reader_port) as c:
            if group is not None:
                r = c.command("GROUP " + group)
                if not r.startswith("211"):
                    return None
            r = c.command("ARTICLE %s" % ref)
            art = c.read_block() if r.startswith("220") else None
            c.command("QUIT")
            return art

    def article(self, group, number):
        """Article `number` of `group` (bytes, LF line ends), or None."""
        return self._fetch(group, number)

    def article_by_id(self, message_id):
        """The article with this Message-ID (bytes, LF line ends), or None."""
        return self._fetch(None, message_id)

    def numbers(self, group):
        """The article numbers present in `group`, ascending."""
        with NntpClient(self.reader_port) as c:
            r = c.command("GROUP " + group)
            if not r.startswith("211"):
                return []
            r = c.command("LISTGROUP " + group)
            data = c.read_block() if r.startswith("211") else b""
            c.command("QUIT")
        return [int(x) for x in data.split()]


# ---- SMTP sink ------------------------------------------------------------------------------
class RawCapture:
    """aiosmtpd handler (runs inside the aiosmtpd process): writes NNNNNN.eml
    (the message as received, after dot-unstuffing, CR LF kept) and then
    NNNNNN.json (helo, mail_from, rcpt_tos, mail_options, peer) through a
    temporary name, so a reader that sees the .json can trust the .eml."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        nums = [int(m.group(1)) for f in os.listdir(directory)
                for m in [re.match(r"(\d+)\.json$", f)] if m]
        self.n = max(nums, default=0)

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("RawCapture needs exactly one argument: the directory")
        return cls(args[0])

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        base = os.path.join(self.dir, "%06d" % self.n)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or b"")
        meta = {"helo": session.host_name, "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos, "mail_options": envelope.mail_options,
                "peer": list(session.peer) if session.peer else None}
        _write_json(base + ".json", meta)
        return "250 OK queued as %06d" % self.n


class SmtpSink(_Server):
    """aiosmtpd with the byte-exact RawCapture handler (see the module docstring)."""

    kind = "smtp"

    def __init__(self):
        super().__init__()
        self.port = None

    @property
    def out_dir(self):
        return self._path("raw")

    def _start(self):
        (self.port,) = free_ports(1)
        self._record_ports(smtp=self.port)
        os.makedirs(self.out_dir)
        deadline = time.monotonic() + START_TIMEOUT
        # -n: stay the user we are (aiosmtpd would switch to nobody as root)
        proc = self._spawn("aiosmtpd", [PYTHON, "-m", "aiosmtpd", "-n", "-l",
                                        "%s:%d" % (HOST, self.port), "-c",
                                        "realservers.RawCapture", self.out_dir],
                           env={"PATH": "/usr/bin:/bin", "PYTHONPATH": HERE,
                                "PYTHONDONTWRITEBYTECODE": "1"})
        self._wait_listening(self.port, proc, "aiosmtpd", deadline)
        greeting = _greeting(self.port)
        if not greeting.startswith("220"):
            raise ServerError("aiosmtpd greeted with %r" % greeting)

    def messages(self):
        """One dict per message received, in arrival order (see the module docstring)."""
        out = []
        for meta_path in sorted(glob.glob(os.path.join(self.out_dir, "[0-9]*.json"))):
            meta = _read_json(meta_path) or {}
            with open(meta_path[:-5] + ".eml", "rb") as f:
                meta["eml"] = f.read()
            out.append(meta)
        return out

    def clear(self):
        """Forgets the messages received so far (numbering goes on)."""
        for name in os.listdir(self.out_dir):
            if re.match(r"\d+\.(eml|json)$", name):
                os.unlink(os.path.join(self.out_dir, name))


# ---- Postfix ------------------------------------------------------------------------------
_POSTFIX_MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {base}/queue
data_directory = {base}/data
maillog_file = {base}/log/postfix.log
maillog_file_prefixes = {base}
myhostname = mail.localdomain
mydomain = localdomain
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
relayhost =
default_transport = error:no outside delivery from the kelpie test instance
relay_transport = error:no relay
virtual_mailbox_domains = static:all
virtual_mailbox_maps = static:Maildir/
virtual_mailbox_base = {base}/vmail
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
smtpd_relay_restrictions = permit_mynetworks reject
smtpd_recipient_restrictions = {refuse}permit_mynetworks, reject
smtpd_banner = $myhostname ESMTP kelpie-test
disable_dns_lookups = yes
smtp_dns_support_level = disabled
"""

# The queue directories the master's daemons expect: (name, owner, group, mode).
_POSTFIX_QUEUE = [(d, "postfix", "root", 0o700) for d in (
    "incoming", "active", "deferred", "defer", "bounce", "hold", "corrupt", "flush",
    "saved", "trace", "private")] + [("public", "postfix", "postdrop", 0o710),
                                     ("maildrop", "postfix", "postdrop", 0o730),
                                     ("pid", "root", "root", 0o755)]


class Postfix(_Server):
    """A private Postfix on 127.0.0.1 (root only): its master in the
    foreground with a configuration, queue and Maildir of its own, nothing
    from /etc/postfix but master.cf's service list. Every recipient from
    127.0.0.0/8 is delivered by virtual(8) into one Maildir, one copy per
    recipient; `refused` addresses are answered "554 5.7.1 ... Recipient
    address rejected". Nothing is relayed anywhere."""

    kind = "postfix"

    def __init__(self, refused=()):
        super().__init__()
        self.port = None
        self.refused = tuple(refused)

    def _precheck(self):
        if not is_root():
            raise unittest.SkipTest("a private Postfix needs root")

    @property
    def maildir(self):
        return self._path("vmail", "Maildir")

    def _start(self):
        (self.port,) = free_ports(1)
        self._record_ports(smtp=self.port)
        etc = self._path("etc")
        for d in ("etc", "data", "log", "queue"):
            os.makedirs(self._path(d), exist_ok=True)
        for name, user, group, mode in _POSTFIX_QUEUE:
            path = self._path("queue", name)
            os.makedirs(path, exist_ok=True)
            shutil.chown(path, user, group)
            os.chmod(path, mode)
        shutil.chown(self._path("data"), "postfix")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub), exist_ok=True)
        nobody = pwd.getpwnam("nobody")
        for root, dirs, _ in os.walk(self._path("vmail")):
            for d in [root] + [os.path.join(root, x) for x in dirs]:
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
        refuse = "".join("check_recipient_access inline:{%s=REJECT}, " % a for a in self.refused)
        with open(os.path.join(etc, "main.cf"), "w") as f:
            f.write(_POSTFIX_MAIN_CF.format(base=self.base, uid=nobody.pw_uid,
                                            gid=nobody.pw_gid, refuse=refuse))
        # Debian's services, smtpd on our port, no chroot (it would need
        # copies of /etc inside the queue).
        with open("/etc/postfix/master.cf") as src, open(os.path.join(etc, "master.cf"),
                                                          "w") as dst:
            for line in src:
                fields = line.split()
                if line[:1] in ("#", " ", "\t") or not fields:
                    dst.write(line)
                    continue
                if fields[:2] == ["smtp", "inet"]:
                    fields[0] = "%s:%d" % (HOST, self.port)
                if len(fields) >= 8:
                    fields[4] = "n"
                dst.write(" ".join(fields) + "\n")
        for extra in ("dynamicmaps.cf", "dynamicmaps.cf.d"):
            src = os.path.join("/etc/postfix", extra)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(etc, extra))
            elif os.path.exists(src):
                shutil.copy(src, etc)
        deadline = time.monotonic() + START_TIMEOUT
        proc = self._spawn("postfix", [POSTFIX_MASTER, "-c", etc, "-d"])
        self._wait_listening(self.port, proc, "postfix", deadline,
                             extra_logs=[self._path("log", "postfix.log")])
        greeting = _greeting(self.port)
        if not greeting.startswith("220"):
            raise ServerError("postfix greeted with %r" % greeting)

    def messages(self):
        """The delivered messages (bytes as stored, LF line ends), in the
        order of delivery."""
        out = []
        for sub in ("new", "cur"):
            d = os.path.join(self.maildir, sub)
            for name in os.listdir(d):
                path = os.path.join(d, name)
                with open(path, "rb") as f:
                    out.append((os.stat(path).st_mtime_ns, name, f.read()))
        return [m for _, _, m in sorted(out)]

    def wait_messages(self, count, timeout=IO_TIMEOUT):
        """Waits until count messages were delivered; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.messages()
            if len(got) >= count or time.monotonic() >= deadline:
                return got
            time.sleep(0.05)

    def clear(self):
        for sub in ("new", "cur"):
            d = os.path.join(self.maildir, sub)
            for name in os.listdir(d):
                os.unlink(os.path.join(d, name))


# ---- command line (scripts/demo) --------------------------------------------------------------
class TlsSmtpSink(SmtpSink):
    """aiosmtpd with TLS and AUTH (smtp_tls_server.py): mode "implicit",
    "starttls" or "plain"; credentials "user:password" turn AUTH on (and
    require it), mechanisms limits what is offered. `auth_log()` lists the
    AUTH attempts."""

    def __init__(self, tls, mode, credentials=None, mechanisms=("PLAIN", "LOGIN")):
        super().__init__()
        self.tls, self.mode = tls, mode
        self.credentials, self.mechanisms = credentials, mechanisms

    def _start(self):
        (self.port,) = free_ports(1)
        self._record_ports(smtp=self.port)
        os.makedirs(self.out_dir)
        deadline = time.monotonic() + START_TIMEOUT
        argv = [PYTHON, os.path.join(HERE, "smtp_tls_server.py"), str(self.port),
                self.out_dir, self.tls[0], self.tls[1], self.mode]
        if self.credentials:
            argv += [self.credentials, ",".join(self.mechanisms)]
        proc = self._spawn("aiosmtpd", argv,
                           env={"PATH": "/usr/bin:/bin", "PYTHONPATH": HERE,
                                "PYTHONDONTWRITEBYTECODE": "1"})
        self._wait_listening(self.port, proc, "aiosmtpd", deadline)

    def auth_log(self):
        try:
            with open(os.path.join(self.out_dir, "auth.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


def _demo_mail(i, count):
    return ("From: Demo Sender %d <sender%d@kelpie.test>\nTo: kelpie@localhost\n"
            "Subject: Demo mail %d of %d\nMessage-ID: <demo.mail.%d.%d@kelpie.test>\n"
            "Date: %s\n\nThis is demo mail number %d.\n.A line that starts with a dot.\n"
            % (i, i, i, count, int(time.time()), i,
               time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()), i))


def demo_up(directory, mails, articles, group, owner):
    os.makedirs(directory, exist_ok=True)
    record = {"servers": []}
    pop = inn = None
    try:
        pop = Dovecot(apop=True).start(owner=owner, detach=True)
        record["servers"].append(pop.base)
        _write_json(os.path.join(directory, "servers.json"), record)
        inn = Inn(groups=(group,)).start(owner=owner, detach=True)
        record["servers"].append(inn.base)
        _write_json(os.path.join(directory, "servers.json"), record)
        pop.inject([_demo_mail(i, mails) for i in range(1, mails + 1)])
        inn.inject([make_article(group, "Demo article %d of %d" % (i, articles),
                                 "This is demo article number %d.\n" % i)
                    for i in range(1, articles + 1)])
    except BaseException:
        demo_down(directory)
        raise
    print("POP3_PORT=%d" % pop.port)
    print("NNTP_PORT=%d" % inn.reader_port)
    print("NNTP_AUTH_PORT=%d" % inn.auth_port)
    print("NNTP_PEER_PORT=%d" % inn.peer_port)
    print("GROUP=%s" % group)


def demo_down(directory):
    record = _read_json(os.path.join(directory, "servers.json")) or {"servers": []}
    for base in record["servers"]:
        state = _read_json(os.path.join(base, STATE_FILE))
        if state is not None:
            _stop_state(state)
        if os.path.basename(base).startswith(STATE_PREFIX):
            shutil.rmtree(base, ignore_errors=True)
    try:
        os.unlink(os.path.join(directory, "servers.json"))
    except FileNotFoundError:
        pass


def main(argv):
    ap = argparse.ArgumentParser(description="real servers on loopback for kelpie's tests")
    sub = ap.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("demo-up")
    up.add_argument("dir")
    up.add_argument("--mails", type=int, default=3)
    up.add_argument("--articles", type=int, default=5)
    up.add_argument("--group", default="kelpie.demo")
    up.add_argument("--owner", type=int, default=os.getppid())
    down = sub.add_parser("demo-down")
    down.add_argument("dir")
    sub.add_parser("sweep")
    a = ap.parse_args(argv)
    try:
        if a.cmd == "demo-up":
            demo_up(a.dir, a.mails, a.articles, a.group, a.owner)
        elif a.cmd == "demo-down":
            demo_down(a.dir)
        else:
            sweep_stale()
    except unittest.SkipTest as e:
        print("realservers: %s" % e, file=sys.stderr)
        return 2
    except ServerError as e:
        print("realservers: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
