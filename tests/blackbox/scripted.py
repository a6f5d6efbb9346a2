"""Scripted TCP line servers on 127.0.0.1 for the black-box tests.

A `ScriptedServer` listens on an ephemeral port of 127.0.0.1 and serves every
connection it accepts on a thread of its own, so a client may hold several
connections at once (kelpie opens up to 20 news connections). Each connection
is driven either by a handler function or by a script, and everything the
client sent on it is recorded.

Quick start::

    from scripted import ScriptedServer, expect, send

    script = [send("+OK ready"),
              expect("USER kelpie"), send("+OK"),
              expect("PASS kelpiepw"), send("+OK logged in"),
              expect("STAT"), send("+OK 0 0"),
              expect("QUIT"), send("+OK bye")]
    with ScriptedServer(script) as server:
        result = run_kelpie("pop3://kelpie:kelpiepw@127.0.0.1:%d" % server.port)
    # leaving the block stops the server, joins every thread and raises
    # AssertionError if a script step failed (strict mode, the default)
    self.assertEqual(server.lines(0), ["USER kelpie", "PASS kelpiepw",
                                       "STAT", "QUIT"])

Handlers
    `handler` is either a callable ``handler(conn)`` that runs once per
    connection with a `Conn`, or a script: a list of steps, each a callable
    ``step(conn)``. The step makers of this module are `expect`, `send`,
    `send_raw`, `send_block`, `read_block`, `delay`, `drop`, `serve` and
    `read_until_close`; any other ``lambda conn: ...`` is a step too.
    ``handlers=[h0, h1, ...]`` gives the n-th connection its own handler or
    script; a connection beyond that list is an error (the client connected
    more often than the test expected) and is closed at once.

    When a handler returns without dropping the connection, the server
    half-closes it (sends FIN) and goes on recording what the client still
    sends until the client closes or the timeout passes; then it closes.

Conn (one accepted connection, used by its handler thread)
    ``readline()``        next line without CR LF (str, Latin-1), None at end
    ``readline_bytes()``  the same as bytes, ``keep_end=True`` keeps CR LF
    ``wait_received(f)``  reads ahead until f(lines received so far) holds
    ``expect(p)``         reads a line that must equal p (str) or fully match
                          p (compiled regex); raises ScriptError otherwise
    ``read_dot_block()``  lines up to a lone ".", dot-unstuffed; None when the
                          connection ends first; ``as_bytes=True`` gives the
                          bytes between command and "." with CR LF kept
    ``send(*lines)``      each line + CR LF (str is Latin-1 encoded)
    ``send_raw(data)``    bytes exactly as given, one write
    ``send_block(data)``  a message (bytes with LF or CR LF ends, or a list of
                          lines) dot-stuffed, CR LF ends, then "."
    ``delay(s)``          pause the reply
    ``drop(reset=False)`` close at once (mid-reply if wanted); reset=True
                          makes the close an RST; ends the handler
    ``serve(commands)``   a small command loop (see `Conn.serve`)
    ``index``, ``peer``   connection number (0 first) and the client address
    ``lines``             every complete line received so far, CR LF stripped
    ``partial``           bytes received after the last LF
    ``raw``, ``sent``     all bytes received / sent
    ``crlf_only``         True when every LF received came after a CR
    ``start_deflate()``   both directions raw deflate from now on (NNTP's
                          COMPRESS DEFLATE); ``wire_received``/``wire_sent``
                          count the compressed bytes
    ``peer_closed``       True once the client closed its side

Limits on connections
    ``max_connections=N`` serves the first N connections; beyond them,
    ``refuse="close"`` accepts and closes (after sending ``refuse_line``, if
    given, e.g. "400 too many connections"), ``refuse="hold"`` stops
    accepting (the client's connect completes through the listen backlog but
    nobody ever answers), and ``refuse="unlisten"`` closes the listening
    socket (the client's connect is refused). ``max_concurrent=N`` refuses,
    in the "close" way, a connection that arrives while N are being served.

Waiting and results
    Every wait is bounded: reads by ``timeout`` (default 10 s of silence),
    `wait_connections`, `wait_idle` and `stop` by their own arguments.
    ``server.conn(i)`` waits for and returns the i-th `Conn`;
    ``server.lines(i)`` its lines; ``server.all_lines()`` the lines of every
    connection in accept order; ``server.accepted`` and ``server.refused``
    count connections; ``server.errors`` lists failed steps and handler
    exceptions (with tracebacks); ``server.check()`` raises AssertionError
    when there are any. `stop` (also on leaving the ``with`` block) closes
    the listener, lets running handlers finish for ``grace`` seconds, then
    shuts their sockets and joins every thread.

Dialogue helpers
    `Pop3Mailbox`, `SmtpSink` and `NntpNewsServer` are small in-memory
    servers for whole dialogues, written after the replies of the real
    servers (Dovecot, aiosmtpd, INN) that the other tests run. Each has a
    ``handler`` method to pass as the handler and records what it was given.
    `FaultyMailbox` refuses or cuts chosen commands of its first connection.
    `POP3_LOGIN` lists the lines kelpie logs in to a `Pop3Mailbox` with,
    `pop3_login_script` is the steps of a script that answers them;
    `smtp_auth_gateway` is a handler for a gateway that asks for AUTH.
"""

import base64
import hashlib
import re
import selectors
import socket
import ssl
import threading
import time
import traceback
import zlib

__all__ = [
    "ScriptedServer", "Conn", "ScriptError", "STOP",
    "expect", "send", "send_raw", "send_block", "read_block", "delay", "drop",
    "serve", "read_until_close", "reply_and_close", "dot_stuff",
    "Pop3Mailbox", "FaultyMailbox", "SmtpSink", "NntpNewsServer", "POP3_LOGIN",
    "pop3_login_script",
    "smtp_auth_gateway",
]

HOST = "127.0.0.1"
DEFAULT_TIMEOUT = 10.0   # seconds of client silence a read waits for
ENCODING = "latin-1"     # bytes <-> str, one to one
RECV_CHUNK = 65536

# A command handler returns STOP to end `Conn.serve`.
STOP = object()


class ScriptError(AssertionError):
    """A script step saw something else than it expected."""


class _Dropped(Exception):
    """Internal: the handler dropped the connection; ends the handler."""


class _PeerGone(Exception):
    """Internal: a send failed because the client has gone."""


def _to_bytes(data):
    if isinstance(data, str):
        return data.encode(ENCODING)
    return bytes(data)


def dot_stuff(data):
    """Returns the wire form of a message: lines with CR LF, a leading "."
    doubled, then ".\\r\\n". `data` is bytes/str with LF or CR LF line ends
    (a last line without one gets one), or a list of lines without ends."""
    if isinstance(data, (list, tuple)):
        lines = [_to_bytes(x) for x in data]
    else:
        raw = _to_bytes(data)
        lines = raw.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        lines = [ln[:-1] if ln.endswith(b"\r") else ln for ln in lines]
    out = bytearray()
    for ln in lines:
        if ln.startswith(b"."):
            out += b"."
        out += ln + b"\r\n"
    out += b".\r\n"
    return bytes(out)


class Conn:
    """One accepted connection, served by its own thread (see the module
    docstring). Reading methods belong to the handler thread; the recorded
    data (`lines`, `raw`, ...) may be read from any thread."""

    def __init__(self, server, sock, index, peer):
        self.server = server
        self.index = index
        self.peer = peer
        self.timeout = server.timeout
        self.peer_closed = False
        self.peer_gone = False        # a send failed: the client had gone
        self.dropped = False
        self.tls_error = None         # why a start_tls handshake failed
        self.stopped = False          # ended by ScriptedServer.stop
        self._sock = sock
        self._buf = bytearray()       # received, not yet consumed
        self._raw = bytearray()       # Guarded by _lock.
        self._sent = bytearray()      # Guarded by _lock.
        self._lock = threading.Lock()
        self._closed = False
        self.ended = threading.Event()
        self._deflater = None         # set by start_deflate
        self._inflater = None
        self.wire_received = 0        # compressed bytes, after start_deflate
        self.wire_sent = 0

    # ---- recorded data -----------------------------------------------------
    @property
    def raw(self):
        with self._lock:
            return bytes(self._raw)

    @property
    def sent(self):
        with self._lock:
            return bytes(self._sent)

    @property
    def lines(self):
        parts = self.raw.split(b"\n")
        parts.pop()  # the bytes after the last LF (or b"")
        return [p[:-1].decode(ENCODING) if p.endswith(b"\r") else p.decode(ENCODING)
                for p in parts]

    @property
    def partial(self):
        return self.raw.rpartition(b"\n")[2]

    @property
    def crlf_only(self):
        raw = self.raw
        return raw.count(b"\n") == raw.count(b"\r\n")

    def wait_ended(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the handler finished; True when it did in time."""
        return self.ended.wait(timeout)

    # ---- reading -------------------------------------------------------------
    def _fill(self, deadline):
        """Receives more bytes; False at end of stream."""
        if self._closed:
            return False
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout()
        self._sock.settimeout(remaining)
        try:
            data = self._sock.recv(RECV_CHUNK)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        except OSError:
            if self.stopped or self._closed:
                data = b""
            else:
                raise
        if not data:
            self.peer_closed = not self.stopped
            return False
        if self._inflater is not None:
            self.wire_received += len(data)
            try:
                data = self._inflater.decompress(data)
            except zlib.error as e:
                raise ScriptError("connection %d: no raw deflate from the client: %s"
                                  % (self.index, e))
        with self._lock:
            self._raw += data
        self._buf += data
        return True

    def readline_bytes(self, timeout=None, keep_end=False):
        """The next line as bytes (without CR LF unless keep_end), or None
        when the connection ended before any byte of it; a last line without
        LF is returned as it is. Raises socket.timeout after `timeout` s."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            nl = self._buf.find(b"\n")
            if nl >= 0:
                line = bytes(self._buf[:nl + 1])
                del self._buf[:nl + 1]
                break
            if not self._fill(deadline):
                if not self._buf:
                    return None
                line = bytes(self._buf)
                self._buf.clear()
                break
        if keep_end:
            return line
        if line.endswith(b"\n"):
            line = line[:-1]
        if line.endswith(b"\r"):
            line = line[:-1]
        return line

    def wait_received(self, predicate, timeout=None):
        """Reads ahead (into the buffer, recorded, not consumed) until
        predicate(lines) holds for the lines received so far; True then,
        False when the connection ended or `timeout` s passed first. For a
        server that answers only once the client has sent enough ahead."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        try:
            while not predicate(self.lines):
                if not self._fill(deadline):
                    return False
        except socket.timeout:
            return False
        return True

    def readline(self, timeout=None):
        """The next line as str (Latin-1) without CR LF, or None at end."""
        try:
            line = self.readline_bytes(timeout)
        except socket.timeout:
            raise ScriptError("connection %d: no line from the client within %s s"
                              % (self.index, self.timeout if timeout is None else timeout))
        return None if line is None else line.decode(ENCODING)

    def expect(self, pattern, timeout=None):
        """Reads one line that must equal `pattern` (str) or fully match it
        (compiled regex); returns the line. Raises ScriptError otherwise."""
        line = self.readline(timeout)
        if line is None:
            raise ScriptError("connection %d: client closed; expected %r"
                              % (self.index, _shown(pattern)))
        ok = (pattern.fullmatch(line) is not None if isinstance(pattern, re.Pattern)
              else line == pattern)
        if not ok:
            raise ScriptError("connection %d: expected %r, got %r"
                              % (self.index, _shown(pattern), line))
        return line

    def read_dot_block(self, timeout=None, as_bytes=False):
        """Reads lines up to a lone "." line. Returns the lines (str, a
        leading dot removed from stuffed lines), or with as_bytes the bytes
        between the command and the "." line with line ends kept and dots
        unstuffed; None when the connection ends before the "."."""
        out = []
        while True:
            try:
                line = self.readline_bytes(timeout, keep_end=True)
            except socket.timeout:
                raise ScriptError("connection %d: no end of block within %s s"
                                  % (self.index, self.timeout if timeout is None else timeout))
            if line is None:
                return None
            if line.rstrip(b"\r\n") == b"." and line.endswith(b"\n"):
                break
            if line.startswith(b"."):
                line = line[1:]
            out.append(line)
        if as_bytes:
            return b"".join(out)
        return [ln.rstrip(b"\n").removesuffix(b"\r").decode(ENCODING) for ln in out]

    # ---- sending ---------------------------------------------------------------
    def send_raw(self, data):
        """Sends bytes (or a Latin-1 str) exactly as given, in one write."""
        data = _to_bytes(data)
        wire = data
        if self._deflater is not None:
            # Every answer ends with a sync flush, as INN's do (RFC 8054).
            wire = self._deflater.compress(data) + self._deflater.flush(zlib.Z_SYNC_FLUSH)
            self.wire_sent += len(wire)
        try:
            self._sock.sendall(wire)
        except OSError:
            self.peer_gone = True
            raise _PeerGone()
        with self._lock:
            self._sent += data

    def send(self, *lines):
        """Sends each line followed by CR LF, all in one write."""
        self.send_raw(b"".join(_to_bytes(ln) + b"\r\n" for ln in lines))

    def send_block(self, data, status=None):
        """Sends an optional status line, then `data` dot-stuffed and ended
        by "." (see `dot_stuff`), in one write."""
        head = b"" if status is None else _to_bytes(status) + b"\r\n"
        self.send_raw(head + dot_stuff(data))

    def delay(self, seconds):
        time.sleep(seconds)

    def drop(self, reset=False):
        """Closes the connection at once and ends the handler. With reset the
        client sees an RST instead of an orderly close."""
        self.dropped = True
        if reset:
            try:
                self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
        self._close()
        raise _Dropped()

    def serve(self, commands, unknown="500 command not recognized", timeout=None):
        """A command loop: reads lines until the client closes or a command
        handler returns STOP. `commands` maps an upper-case command word (or a
        whole line, tried first) to a reply: a str (one line), a list of str
        (several lines), bytes (sent raw), or a callable(conn, line) that
        answers itself and may return STOP. Other commands get `unknown`
        (None: no answer). Returns the line that ended the loop, or None."""
        while True:
            line = self.readline(timeout)
            if line is None:
                return None
            reply = commands.get(line)
            if reply is None:
                reply = commands.get(line.split(" ", 1)[0].upper(), unknown)
            if reply is None:
                continue
            if callable(reply):
                if reply(self, line) is STOP:
                    return line
            elif isinstance(reply, (bytes, bytearray)):
                self.send_raw(reply)
            elif isinstance(reply, (list, tuple)):
                self.send(*reply)
            else:
                self.send(reply)

    # ---- TLS ---------------------------------------------------------------------
    def start_tls(self, context):
        """Runs the server side of a TLS handshake with `context` (an
        ssl.SSLContext); from then on everything is read and recorded as
        plain text. True on success; False when the handshake failed, with
        `tls_error` saying why and the connection closed."""
        self._buf.clear()  # bytes sent before the switch are not read
        self._sock.settimeout(self.timeout)
        try:
            self._sock = context.wrap_socket(self._sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.tls_error = str(e)
            self._close()
            return False
        return True

    def start_deflate(self):
        """From now on both directions are raw deflate (RFC 8054, zlib
        window bits -15): what arrives is decompressed before it is read
        and recorded, every send is compressed and sync-flushed.
        `wire_received` and `wire_sent` count the compressed bytes. Bytes
        that arrived before the switch and are not read yet are a client
        fault (it sent compressed data too early): ScriptError."""
        if self._buf:
            raise ScriptError("connection %d: %d bytes before the switch to deflate"
                              % (self.index, len(self._buf)))
        self._deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
        self._inflater = zlib.decompressobj(-15)

    # ---- ending ------------------------------------------------------------------
    def _close(self):
        if self._closed:
            return
        self._closed = True
        try:
            self._sock.close()
        except OSError:
            pass

    def _linger(self):
        """After a handler returned: FIN to the client, record what it still
        sends until it closes (bounded by the timeout), close."""
        if self._closed:
            return
        try:
            self._sock.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + self.timeout
            while self._fill(deadline):
                pass
        except (OSError, socket.timeout):
            pass
        self._buf.clear()
        self._close()

    def _force_end(self):
        """Called by stop(): wakes a blocked read (buffered data is still
        read first, then the read sees the end)."""
        self.stopped = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _shown(pattern):
    return pattern.pattern if isinstance(pattern, re.Pattern) else pattern


# ---- script steps ------------------------------------------------------------------
def expect(pattern, timeout=None):
    """Step: read one line equal to `pattern` (or fully matching a regex)."""
    return lambda conn: conn.expect(pattern, timeout)


def send(*lines):
    """Step: send lines, each with CR LF."""
    return lambda conn: conn.send(*lines)


def send_raw(data):
    """Step: send bytes exactly as given."""
    return lambda conn: conn.send_raw(data)


def send_block(data, status=None):
    """Step: send [status line,] dot-stuffed data and "."."""
    return lambda conn: conn.send_block(data, status)


def read_block(expected=None, as_bytes=False):
    """Step: read a dot-ended block; with `expected`, it must equal it (a list
    of lines, or bytes with as_bytes)."""
    def step(conn):
        got = conn.read_dot_block(as_bytes=as_bytes)
        if got is None:
            raise ScriptError("connection %d: client closed inside a block" % conn.index)
        if expected is not None and got != expected:
            raise ScriptError("connection %d: block differs:\n  expected %r\n  got      %r"
                              % (conn.index, expected, got))
    return step


def tls(context):
    """Step: switch to TLS as the server (`Conn.start_tls`); a failed
    handshake ends the script without an error."""
    def step(conn):
        if not conn.start_tls(context):
            raise _Dropped()
    return step


def delay(seconds):
    """Step: pause."""
    return lambda conn: conn.delay(seconds)


def drop(reset=False):
    """Step: close the connection at once (ends the script)."""
    return lambda conn: conn.drop(reset)


def serve(commands, unknown="500 command not recognized"):
    """Step: run `Conn.serve` with this command table."""
    return lambda conn: conn.serve(commands, unknown)


def read_until_close():
    """Step: record whatever the client sends until it closes."""
    def step(conn):
        while conn.readline() is not None:
            pass
    return step


def reply_and_close(*lines):
    """A `Conn.serve` command handler: sends lines, then ends the loop (so a
    script's next step, or the handler's end, follows)."""
    def handle(conn, line):
        conn.send(*lines)
        return STOP
    return handle


# ---- the server ------------------------------------------------------------------------
class ScriptedServer:
    """A threaded scripted line server on 127.0.0.1 (see the module docstring).
    Starts listening when constructed (or by `start`); `stop` or leaving the
    ``with`` block ends it."""

    def __init__(self, handler=None, *, handlers=None, max_connections=None,
                 max_concurrent=None, refuse="close", refuse_line=None,
                 timeout=DEFAULT_TIMEOUT, strict=True, backlog=64, start=True):
        if (handler is None) == (handlers is None):
            raise ValueError("give exactly one of handler and handlers")
        if refuse not in ("close", "hold", "unlisten"):
            raise ValueError("refuse must be close, hold or unlisten")
        self._handler = handler
        self._handlers = handlers
        self.max_connections = max_connections
        self.max_concurrent = max_concurrent
        self.refuse = refuse
        self.refuse_line = refuse_line
        self.timeout = timeout
        self.strict = strict
        self.backlog = backlog
        self.host = HOST
        self.port = None
        self.errors = []              # Guarded by _cond.
        self.notes = []               # things seen after stop(); not errors
        self.accepted = 0             # connections served. Guarded by _cond.
        self.refused = 0              # connections refused. Guarded by _cond.
        self._conns = []              # Guarded by _cond.
        self._threads = []            # Guarded by _cond.
        self._active = 0              # handlers running. Guarded by _cond.
        self._cond = threading.Condition()
        self._listener = None
        self._accept_thread = None
        self._wake_r = self._wake_w = None
        self._stopping = False
        self._stopped = False
        self._listening = False
        if start:
            self.start()

    # ---- life cycle ------------------------------------------------------------
    def start(self):
        if self._listener is not None:
            return self
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((HOST, 0))
        ls.listen(self.backlog)
        self._listener = ls
        self.port = ls.getsockname()[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._accept_thread = threading.Thread(target=self._accept_loop,
                                               name="scripted-accept-%d" % self.port,
                                               daemon=True)
        self._accept_thread.start()
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        self.stop()
        if exc_type is None and self.strict:
            self.check()
        return False

    def stop(self, grace=1.0, join_timeout=5.0):
        """Stops accepting, gives running handlers `grace` seconds to finish,
        then shuts their sockets and joins every thread (each bounded by
        `join_timeout`). A thread that does not end is recorded as an error.
        Safe to call twice."""
        if self._stopped:
            return
        self._stopping = True
        if self._wake_w is not None:
            try:
                self._wake_w.send(b"x")
            except OSError:
                pass
        if self._accept_thread is not None:
            self._accept_thread.join(join_timeout)
        self._admit_pending()
        self._close_listener()
        deadline = time.monotonic() + grace
        with self._cond:
            while self._active and time.monotonic() < deadline:
                self._cond.wait(max(0.0, deadline - time.monotonic()))
            conns = list(self._conns)
            threads = list(self._threads)
        for c in conns:
            if not c.ended.is_set():
                c._force_end()
        for t in threads:
            if t.ident is None:   # never started (the accept thread hung)
                continue
            t.join(join_timeout)
            if t.is_alive():
                self._error("thread %s did not end within %s s" % (t.name, join_timeout))
        for s in (self._wake_r, self._wake_w):
            if s is not None:
                s.close()
        self._stopped = True

    def close(self):
        self.stop()

    def check(self):
        """Raises AssertionError listing every failed step or handler error."""
        with self._cond:
            errors = list(self.errors)
        if errors:
            raise AssertionError("scripted server on port %s:\n%s"
                                 % (self.port, "\n".join(errors)))

    # ---- results -------------------------------------------------------------------
    @property
    def address(self):
        return (HOST, self.port)

    @property
    def connections(self):
        with self._cond:
            return list(self._conns)

    def url(self, scheme, user=None, password=None):
        """E.g. url("pop3", "kelpie", "pw") -> "pop3://kelpie:pw@127.0.0.1:PORT"."""
        auth = ""
        if user is not None:
            auth = user + (":" + password if password is not None else "") + "@"
        return "%s://%s%s:%d" % (scheme, auth, HOST, self.port)

    def wait_connections(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until `count` connections were served; True when in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._conns) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def wait_idle(self, timeout=DEFAULT_TIMEOUT):
        """Waits until no handler runs; True when in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._active:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def conn(self, index, timeout=DEFAULT_TIMEOUT):
        """The `index`-th served connection (waits for it, bounded)."""
        if not self.wait_connections(index + 1, timeout):
            raise AssertionError("scripted server on port %s: connection %d never came "
                                 "(%d served)" % (self.port, index, len(self.connections)))
        with self._cond:
            return self._conns[index]

    def lines(self, index=0):
        """Every complete line the `index`-th connection sent (CR LF stripped)."""
        return self.conn(index).lines

    def all_lines(self):
        """The lines of every served connection, in accept order."""
        out = []
        for c in self.connections:
            out.extend(c.lines)
        return out

    # ---- internals ---------------------------------------------------------------------
    def _error(self, text):
        with self._cond:
            self.errors.append(text)

    def _close_listener(self):
        if self._listener is not None:
            try:
                self._listener.close()
            except OSError:
                pass
            self._listener = None

    def _admit_pending(self):
        """Serves the connections that completed before stop() but were not
        accepted yet, so a client that connected, sent and closed quickly is
        still recorded."""
        if self._listener is None or not self._listening:
            return
        self._listener.setblocking(False)
        while True:
            try:
                sock, peer = self._listener.accept()
            except OSError:
                return
            sock.setblocking(True)
            thread = self._admit(sock, peer)
            if thread is not None:
                thread.start()

    def _accept_loop(self):
        sel = selectors.DefaultSelector()
        sel.register(self._wake_r, selectors.EVENT_READ)
        listening = not (self.max_connections == 0 and self.refuse != "close")
        self._listening = listening
        if listening:
            sel.register(self._listener, selectors.EVENT_READ)
        elif self.refuse == "unlisten":
            self._close_listener()
        try:
            while not self._stopping:
                for key, _ in sel.select():
                    if key.fileobj is self._wake_r or self._stopping:
                        return
                    try:
                        sock, peer = self._listener.accept()
                    except OSError:
                        continue
                    thread = self._admit(sock, peer)
                    if thread is None:
                        continue
                    if (self.max_connections is not None and listening
                            and self.accepted >= self.max_connections
                            and self.refuse != "close"):
                        # From now on nobody accepts: either the backlog holds
                        # new connections unanswered, or connects are refused.
                        # Done before the handler starts, so a client that saw
                        # its dialogue end meets the new state.
                        sel.unregister(self._listener)
                        listening = self._listening = False
                        if self.refuse == "unlisten":
                            self._close_listener()
                    thread.start()
        finally:
            sel.close()

    def _admit(self, sock, peer):
        """Refuses one accepted socket (returns None), or records it and
        returns its handler thread, not started yet."""
        with self._cond:
            over_total = (self.max_connections is not None
                          and self.accepted >= self.max_connections)
            over_now = (self.max_concurrent is not None
                        and self._active >= self.max_concurrent)
            if over_total or over_now:
                self.refused += 1
            else:
                index = self.accepted
                self.accepted += 1
                self._active += 1
        if over_total or over_now:
            self._refuse(sock)
            return None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Conn(self, sock, index, peer)
        handler = self._pick_handler(index)
        t = threading.Thread(target=self._run, args=(conn, handler),
                             name="scripted-%d-conn-%d" % (self.port, index), daemon=True)
        with self._cond:
            self._conns.append(conn)
            self._threads.append(t)
            self._cond.notify_all()
        return t

    def _refuse(self, sock):
        try:
            if self.refuse_line is not None:
                sock.sendall(_to_bytes(self.refuse_line) + b"\r\n")
        except OSError:
            pass
        sock.close()

    def _pick_handler(self, index):
        if self._handlers is None:
            return self._handler
        if index < len(self._handlers):
            return self._handlers[index]
        return None

    def _run(self, conn, handler):
        try:
            if handler is None:
                raise ScriptError("connection %d was not expected (handlers for %d)"
                                  % (conn.index, len(self._handlers)))
            if callable(handler):
                handler(conn)
            else:
                for step in handler:
                    step(conn)
            conn._linger()
        except _Dropped:
            pass
        except _PeerGone:
            conn._close()
        except ScriptError as e:
            self._failed(conn, str(e))
        except Exception:
            self._failed(conn, "connection %d: handler raised:\n%s"
                         % (conn.index, traceback.format_exc()))
        finally:
            conn._close()
            conn.ended.set()
            with self._cond:
                self._active -= 1
                self._cond.notify_all()

    def _failed(self, conn, text):
        conn._close()
        if conn.stopped:
            # The test stopped the server while this handler still waited.
            self.notes.append(text + " (after stop)")
        else:
            self._error(text)


# ---- dialogue helpers -----------------------------------------------------------------
class Pop3Mailbox:
    """An in-memory POP3 mailbox served like Dovecot: USER/PASS and APOP
    (with `apop_stamp`, the greeting carries it and APOP digests are checked),
    STAT, LIST, UIDL, RETR, TOP, DELE, RSET, NOOP, QUIT. Deletions take effect
    on QUIT only. `messages` are bytes/str with LF line ends. Shared by every
    connection of the server; `deleted` lists committed deletions (1-based
    numbers of the original list), `retrieved` every RETR number. CAPA lists
    `capabilities`, before and after the login."""

    GREETING = "+OK Dovecot (Debian) ready."

    def __init__(self, messages=(), user="kelpie", password="kelpiepw", apop_stamp=None,
                 capabilities=("TOP", "UIDL", "USER"), token=None):
        """token: AUTH XOAUTH2 and OAUTHBEARER (RFC 5034, 7628) take that
        bearer token for user; a wrong one gets Dovecot's error challenge,
        and the client's answer to it is kept in `error_answers`."""
        self.token = token
        self.error_answers = []
        self.messages = [_to_bytes(m) for m in messages]
        self.capabilities = list(capabilities)
        self.user = user
        self.password = password
        self.apop_stamp = apop_stamp
        self.gone = set()         # deleted and committed (0-based)
        self.deleted = []
        self.retrieved = []
        self.logins = 0
        self._lock = threading.Lock()

    @staticmethod
    def wire_size(msg):
        return len(msg.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))

    def remaining(self):
        with self._lock:
            return [m for i, m in enumerate(self.messages) if i not in self.gone]

    def handler(self, conn):
        greet = self.GREETING + (" " + self.apop_stamp if self.apop_stamp else "")
        conn.send(greet)
        user = None
        while True:   # authorization state
            line = conn.readline()
            if line is None:
                return
            word, _, arg = line.partition(" ")
            word = word.upper()
            if word == "USER":
                user = arg
                conn.send("+OK")
            elif word == "PASS" and user is not None:
                if user == self.user and arg == self.password:
                    break
                conn.send("-ERR [AUTH] Authentication failed.")
                user = None
            elif word == "APOP" and self.apop_stamp:
                name, _, digest = arg.partition(" ")
                good = hashlib.md5((self.apop_stamp + self.password).encode(ENCODING)).hexdigest()
                if name == self.user and digest == good:
                    break
                conn.send("-ERR [AUTH] Authentication failed.")
            elif word == "AUTH" and self.token is not None:
                if self._bearer_login(conn, arg):
                    break
            elif word == "QUIT":
                conn.send("+OK Logging out")
                return
            elif word == "CAPA":
                conn.send("+OK", *self.capabilities, ".")
            else:
                conn.send("-ERR Unknown command.")
        with self._lock:
            self.logins += 1
            visible = [i for i in range(len(self.messages)) if i not in self.gone]
        conn.send("+OK Logged in.")
        self._transaction(conn, visible)

    BEARER_ERROR = b'{"status":"invalid_token","schemes":"bearer","scope":"mail"}'

    def _bearer_login(self, conn, arg):
        """One AUTH XOAUTH2 / OAUTHBEARER exchange; True when logged in."""
        mechanism, _, response = arg.partition(" ")
        if mechanism.upper() not in ("XOAUTH2", "OAUTHBEARER"):
            conn.send("-ERR Unsupported authentication mechanism.")
            return False
        if not response:
            conn.send("+ ")
            response = conn.readline() or ""
        try:
            message = base64.b64decode(response, validate=True)
        except ValueError:
            conn.send("-ERR Invalid base64 data in continued response")
            return False
        if mechanism.upper() == "XOAUTH2":
            want = b"user=%s\x01auth=Bearer %s\x01\x01"
        else:
            want = b"n,a=%s,\x01auth=Bearer %s\x01\x01"
        if message == want % (self.user.encode(ENCODING), self.token.encode(ENCODING)):
            return True
        conn.send("+ " + base64.b64encode(self.BEARER_ERROR).decode())
        self.error_answers.append(conn.readline())
        conn.send("-ERR [AUTH] Authentication failed.")
        return False

    def _transaction(self, conn, visible):
        marked = set()
        size_of = [self.wire_size(self.messages[i]) for i in visible]

        def lookup(arg):
            if not arg.isdigit() or not 1 <= int(arg) <= len(visible):
                return None
            n = int(arg)
            return None if n in marked else n

        while True:
            line = conn.readline()
            if line is None:
                return            # no QUIT: nothing is deleted
            word, _, arg = line.partition(" ")
            word = word.upper()
            args = arg.split()
            live = [n for n in range(1, len(visible) + 1) if n not in marked]
            sizes = {k: size_of[k - 1] for k in live}
            n = lookup(args[0]) if args else None
            if word == "STAT":
                conn.send("+OK %d %d" % (len(live), sum(sizes.values())))
            elif word == "LIST" and not args:
                conn.send("+OK %d messages:" % len(live),
                          *["%d %d" % (k, sizes[k]) for k in live], ".")
            elif word == "UIDL" and not args:
                conn.send("+OK", *["%d uid%08d" % (k, visible[k - 1] + 1) for k in live], ".")
            elif word in ("LIST", "UIDL", "RETR", "DELE", "TOP") and n is None:
                conn.send("-ERR There's no message %s." % (args[0] if args else ""))
            elif word == "LIST":
                conn.send("+OK %d %d" % (n, sizes[n]))
            elif word == "UIDL":
                conn.send("+OK %d uid%08d" % (n, visible[n - 1] + 1))
            elif word == "RETR":
                with self._lock:
                    self.retrieved.append(visible[n - 1] + 1)
                conn.send_block(self.messages[visible[n - 1]], "+OK %d octets" % sizes[n])
            elif word == "TOP" and len(args) == 2 and args[1].isdigit():
                msg = self.messages[visible[n - 1]]
                head, sep, body = msg.partition(b"\n\n")
                keep = b"\n".join(body.split(b"\n")[:int(args[1])])
                conn.send_block(head + sep + keep if sep else msg, "+OK")
            elif word == "DELE":
                marked.add(n)
                conn.send("+OK Marked to be deleted.")
            elif word == "RSET":
                marked.clear()
                conn.send("+OK")
            elif word == "NOOP":
                conn.send("+OK")
            elif word == "CAPA":
                conn.send("+OK", *[c for c in self.capabilities if c != "USER"], ".")
            elif word == "QUIT":
                with self._lock:
                    for k in sorted(marked):
                        self.gone.add(visible[k - 1])
                        self.deleted.append(visible[k - 1] + 1)
                conn.send("+OK Logging out, messages deleted." if marked else "+OK Logging out")
                return
            else:
                conn.send("-ERR Unknown command: %s" % word)


class FaultyMailbox(Pop3Mailbox):
    """A Pop3Mailbox whose first connection answers "-ERR" to RETR of
    `refuse` and to DELE of `refuse_dele`, and is reset instead of answering
    the RETR of `cut`."""

    def __init__(self, messages, refuse=None, cut=None, refuse_dele=None, **kwargs):
        super().__init__(messages, **kwargs)
        self.refuse, self.cut, self.refuse_dele = refuse, cut, refuse_dele

    def handler(self, conn):
        if conn.index == 0:
            read = conn.readline

            def readline(timeout=None):
                line = read(timeout)
                if line == "RETR %s" % self.cut:
                    conn.drop(reset=True)
                if line in ("RETR %s" % self.refuse, "DELE %s" % self.refuse_dele):
                    return line[:5] + "0"    # "-ERR There's no message 0."
                return line
            conn.readline = readline
        super().handler(conn)


# What kelpie sends to log in to a Pop3Mailbox with its default user and
# password, and a script that answers it with a mailbox of `count`
# messages and `octets` bytes.
POP3_LOGIN = ["USER kelpie", "PASS kelpiepw", "STAT"]


def pop3_login_script(count, octets=100):
    return [send("+OK ready"), expect("USER kelpie"), send("+OK"),
            expect("PASS kelpiepw"), send("+OK Logged in."),
            expect("STAT"), send("+OK %d %d" % (count, octets))]


class SmtpSink:
    """An SMTP server that accepts every message, with aiosmtpd's replies.
    `messages` gets one dict per DATA: helo, mail_from, rcpt_tos and data (the
    bytes between DATA and ".", dot-unstuffed, CR LF kept). `reject_rcpt` is a
    set of addresses answered "550 not relaying to that domain"."""

    def __init__(self, reject_rcpt=()):
        self.messages = []
        self.reject_rcpt = set(reject_rcpt)
        self._lock = threading.Lock()

    def handler(self, conn):
        conn.send("220 localhost Python SMTP 1.4.3")
        helo, mail_from, rcpts = None, None, []
        while True:
            line = conn.readline()
            if line is None:
                return
            word = line.split(" ", 1)[0].upper()
            if word in ("HELO", "EHLO"):
                helo = line[5:]
                conn.send("250 localhost")
            elif word == "MAIL" and line.upper().startswith("MAIL FROM:"):
                mail_from, rcpts = _angle(line[10:]), []
                conn.send("250 OK")
            elif word == "RCPT" and line.upper().startswith("RCPT TO:") and mail_from is not None:
                addr = _angle(line[8:])
                if addr in self.reject_rcpt:
                    conn.send("550 not relaying to that domain")
                else:
                    rcpts.append(addr)
                    conn.send("250 OK")
            elif word == "DATA" and rcpts:
                conn.send("354 End data with <CR><LF>.<CR><LF>")
                data = conn.read_dot_block(as_bytes=True)
                if data is None:
                    return
                with self._lock:
                    self.messages.append({"helo": helo, "mail_from": mail_from,
                                          "rcpt_tos": rcpts, "data": data})
                mail_from, rcpts = None, []
                conn.send("250 OK")
            elif word == "DATA":
                conn.send("503 Error: need RCPT command")
            elif word == "RSET":
                mail_from, rcpts = None, []
                conn.send("250 OK")
            elif word == "NOOP":
                conn.send("250 OK")
            elif word == "QUIT":
                conn.send("221 Bye")
                return
            else:
                conn.send('500 Error: command "%s" not recognized' % word)


def smtp_auth_gateway(mechanisms, auth):
    """A handler for an SMTP gateway that lists "AUTH `mechanisms`" (e.g.
    "PLAIN LOGIN") after EHLO, answers AUTH with `auth` (a reply line or a
    `Conn.serve` action), takes every message and ends at QUIT."""
    def data(conn, line):
        conn.send("354 End data with <CR><LF>.<CR><LF>")
        conn.read_dot_block()
        conn.send("250 OK")

    def quit(conn, line):
        conn.send("221 Bye")
        return STOP

    def handler(conn):
        conn.send("220 localhost ESMTP")
        conn.serve({"EHLO": ["250-localhost", "250-AUTH " + mechanisms, "250 HELP"],
                    "AUTH": auth, "MAIL": "250 OK", "RCPT": "250 OK", "DATA": data,
                    "QUIT": quit})
    return handler


def _angle(text):
    text = text.strip()
    if text.startswith("<") and ">" in text:
        return text[1:text.index(">")]
    return text


class NntpNewsServer:
    """An in-memory NNTP reader server with INN's replies: MODE READER, GROUP,
    ARTICLE/HEAD/BODY/STAT by number or <message-id>, NEXT, XOVER, XHDR,
    LIST, NEWGROUPS, DATE, POST, IHAVE, AUTHINFO USER/PASS, QUIT.

    `groups` maps a group name to a list of articles (bytes/str with LF line
    ends, header and body split by an empty line), numbered from 1; a None
    entry is a missing (expired) number. With `user` set, every command but
    AUTHINFO, MODE and QUIT first gets "480 Authentication required for
    command". `posted` and `offered` record the article bytes (CR LF kept,
    dot-unstuffed) of POST and IHAVE; `date` is the DATE answer."""

    GREETING = "200 news.localdomain InterNetNews NNRP server INN 2.7.1 ready (posting ok)"

    # INN 2.7's CAPABILITIES list for a reader, without STARTTLS and SASL.
    CAPABILITIES = ("VERSION 2", "IMPLEMENTATION INN 2.7.1", "AUTHINFO USER", "HDR", "IHAVE",
                    "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT", "OVER", "POST", "READER")

    def __init__(self, groups=None, user=None, password=None, date="20261221232944",
                 greeting=GREETING, compress=False):
        """compress: CAPABILITIES lists COMPRESS DEFLATE and COMPRESS
        DEFLATE switches the connection to raw deflate (`Conn.start_deflate`);
        without it COMPRESS is an unknown command."""
        self.compress = compress
        self.groups = {g: [None if a is None else _to_bytes(a) for a in arts]
                       for g, arts in (groups or {}).items()}
        self.user = user
        self.password = password
        self.date = date
        self.greeting = greeting
        self.posted = []
        self.offered = []
        self._lock = threading.Lock()

    @staticmethod
    def header(article, name):
        head = article.split(b"\n\n", 1)[0]
        for ln in head.split(b"\n"):
            if ln.lower().startswith(name.lower().encode() + b":"):
                return ln.split(b":", 1)[1].strip().decode(ENCODING)
        return ""

    def _find_id(self, mid):
        for g, arts in self.groups.items():
            for i, a in enumerate(arts):
                if a is not None and self.header(a, "Message-ID") == mid:
                    return a, i + 1
        return None, 0

    def _new_state(self, conn):
        """The state of a new connection, which its commands share."""
        return {"group": None, "current": 0, "authed": self.user is None, "user": None}

    def _fault(self, conn, word, arg, state):
        """Asked first about every command after the greeting (MODE READER
        and AUTHINFO included): True when it has answered, or dropped the
        connection, instead of the server. Where a subclass puts its
        faults; this server has none."""
        return False

    def handler(self, conn):
        state = self._new_state(conn)
        conn.send(self.greeting)
        while True:
            line = conn.readline()
            if line is None:
                return
            word, _, arg = line.partition(" ")
            word = word.upper()
            if self._fault(conn, word, arg.strip(), state):
                continue
            if word == "QUIT":
                conn.send("205 Bye!")
                return
            if word == "AUTHINFO":
                self._authinfo(conn, arg, state)
            elif word == "CAPABILITIES":
                extra = ("COMPRESS DEFLATE",) if self.compress else ()
                conn.send("101 Capability list:", *(self.CAPABILITIES + extra), ".")
            elif word == "COMPRESS" and self.compress:
                if arg.upper() != "DEFLATE":
                    conn.send("503 Compression algorithm not supported")
                else:
                    conn.send("206 Compression active")
                    conn.start_deflate()
            elif word == "MODE":
                conn.send(self.greeting)
            elif not state["authed"]:
                conn.send("480 Authentication required for command")
            else:
                self._command(conn, word, arg.strip(), state)

    def _authinfo(self, conn, arg, state):
        kind, _, value = arg.partition(" ")
        kind = kind.upper()
        if kind == "USER":
            state["user"] = value
            conn.send("381 Enter password")
        elif kind == "PASS" and state["user"] is not None:
            if state["user"] == self.user and value == self.password:
                state["authed"] = True
                conn.send("281 Authentication succeeded")
            else:
                conn.send("481 Authentication failed")
        else:
            conn.send("482 Authentication commands issued out of sequence")

    def _command(self, conn, word, arg, state):
        arts = self.groups.get(state["group"], [])
        if word == "GROUP":
            if arg not in self.groups:
                conn.send("411 No such group %s" % arg)
                return
            state["group"], arts = arg, self.groups[arg]
            nums = [i + 1 for i, a in enumerate(arts) if a is not None]
            state["current"] = nums[0] if nums else 0
            if nums:
                conn.send("211 %d %d %d %s" % (len(nums), nums[0], nums[-1], arg))
            else:
                conn.send("211 0 %d %d %s" % (len(arts) + 1, len(arts), arg))
        elif word in ("ARTICLE", "HEAD", "BODY", "STAT"):
            self._article(conn, word, arg, state, arts)
        elif word == "NEXT":
            later = [i + 1 for i, a in enumerate(arts)
                     if a is not None and i + 1 > state["current"]]
            if state["group"] is None:
                conn.send("412 No group selected")
            elif not later:
                conn.send("421 No next article")
            else:
                state["current"] = later[0]
                a = arts[later[0] - 1]
                conn.send("223 %d %s Article retrieved; request text separately"
                          % (later[0], self.header(a, "Message-ID")))
        elif word == "XOVER":
            self._xover(conn, arg, state, arts)
        elif word == "XHDR":
            name, _, rng = arg.partition(" ")
            lo, hi = _range(rng, len(arts)) if rng else (state["current"], state["current"])
            rows = ["%d %s" % (n, self.header(arts[n - 1], name) or "(none)")
                    for n in range(lo, hi + 1) if 1 <= n <= len(arts) and arts[n - 1] is not None]
            conn.send("221 Header or metadata information for %s follows" % name, *rows, ".")
        elif word == "LIST":
            conn.send('215 Newsgroups in form "group high low status"',
                      *["%s %010d %010d y" % (g, len(a), 1) for g, a in self.groups.items()], ".")
        elif word == "NEWGROUPS":
            conn.send("231 New newsgroups follow", ".")
        elif word == "DATE":
            conn.send("111 %s" % self.date)
        elif word in ("POST", "IHAVE"):
            self._receive(conn, word, arg)
        else:
            conn.send("500 What?")

    def _article(self, conn, word, arg, state, arts):
        codes = {"ARTICLE": 220, "HEAD": 221, "BODY": 222, "STAT": 223}
        if arg.startswith("<"):
            a, number = self._find_id(arg)
            if a is None:
                conn.send("430 No such article")
                return
            number = 0 if state["group"] is None else number
        else:
            if state["group"] is None:
                conn.send("412 No group selected")
                return
            number = int(arg) if arg.isdigit() else state["current"]
            if not 1 <= number <= len(arts) or arts[number - 1] is None:
                conn.send("423 No such article number %s" % (arg or number))
                return
            a = arts[number - 1]
            state["current"] = number
        status = "%d %d %s %s" % (codes[word], number, self.header(a, "Message-ID"),
                                  {"ARTICLE": "article", "HEAD": "head", "BODY": "body",
                                   "STAT": "status"}[word])
        head, _, body = a.partition(b"\n\n")
        if word == "STAT":
            conn.send(status)
        elif word == "HEAD":
            conn.send_block(head, status)
        elif word == "BODY":
            conn.send_block(body, status)
        else:
            conn.send_block(a, status)

    def _xover(self, conn, arg, state, arts):
        if state["group"] is None:
            conn.send("412 No group selected")
            return
        lo, hi = _range(arg, len(arts)) if arg else (state["current"], state["current"])
        rows = []
        for n in range(max(lo, 1), min(hi, len(arts)) + 1):
            a = arts[n - 1]
            if a is None:
                continue
            fields = [self.header(a, h) for h in ("Subject", "From", "Date", "Message-ID",
                                                  "References")]
            body = a.partition(b"\n\n")[2]
            rows.append("\t".join([str(n)] + fields + [str(len(a)), str(body.count(b"\n")),
                                                        "Xref: news.localdomain %s:%d"
                                                        % (state["group"], n)]))
        conn.send("224 Overview information for %s follows" % arg, *rows, ".")

    def _receive(self, conn, word, arg):
        if word == "IHAVE":
            with self._lock:
                known = any(self.header(a, "Message-ID") == arg for a in self.offered)
            if known or self._find_id(arg)[0] is not None:
                conn.send("435 Duplicate")
                return
            conn.send("335 Send it")
        else:
            conn.send("340 Ok, recommended Message-ID <post.1@news.localdomain>")
        data = conn.read_dot_block(as_bytes=True)
        if data is None:
            return
        with self._lock:
            (self.offered if word == "IHAVE" else self.posted).append(data)
        conn.send("235 Article transferred OK" if word == "IHAVE" else
                  "240 Article received %s" % self.header(data.replace(b"\r\n", b"\n"),
                                                          "Message-ID"))


def _range(text, last):
    """Parses "a", "a-" or "a-b" into (low, high); high of "a-" is `last`."""
    lo, dash, hi = text.partition("-")
    try:
        low = int(lo)
        high = (int(hi) if hi else last) if dash else low
    except ValueError:
        return (1, 0)
    return (low, high)
