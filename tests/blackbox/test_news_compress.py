"""-P and NNTP compression (COMPRESS DEFLATE, RFC 8054): a reading
connection asks CAPABILITIES first (MODE READER follows only when READER
is not listed) and, when COMPRESS DEFLATE is listed, runs raw deflate both
ways after the 206. The articles arrive
byte for byte as without; without -P the dialogue is that of every other
test; over TLS only -PP compresses. Against scripted servers (Python's zlib
on the server side) and a real INN, whose bytes on the wire are counted
by a relay in front of it."""

import socket
import threading
import unittest

import realservers
from kelpietest import crlf, packet_messages, parse_newsrc, sandbox
from scripted import NntpNewsServer, ScriptedServer, tls
from testcerts import server_context, shared_certs

GROUP = "kelpie.a"
NEWSRC = "kelpie.a: 0\n"


def article(n, lines=3):
    body = b"".join(b"line %d of a plain text article, words repeat\n" % i
                    for i in range(lines))
    return (b"From: t%d@x.test\nSubject: article %d\nMessage-ID: <c.%d@x.test>\n\n"
            % (n, n, n)) + body + b".dot line\n"


def commands(lines):
    """The command words of a connection's lines, article numbers dropped."""
    return [ln.split(" ")[0] if ln.split(" ")[0] in ("ARTICLE", "GROUP", "XHDR") else ln
            for ln in lines]


class CompressScriptedTest(unittest.TestCase):
    ARTS = [article(n) for n in range(1, 31)]

    def fetch(self, news, *options, url="nntp://127.0.0.1:%d", env=None):
        sb = sandbox(self)
        sb.write("newsrc", crlf(NEWSRC), home=True)
        with ScriptedServer(news.handler) as server:
            r = sb.run("kelpie", "-m", "-t", "1", *options, url % server.port,
                       timeout=60, env=env)
            server.wait_idle()
        return r, sb, server.conn(0)

    def check_fetched(self, r, sb):
        self.assertEqual(r.code, 0, r)
        self.assertEqual(packet_messages(sb.work, GROUP), self.ARTS)
        marks = parse_newsrc(sb.read("newsrc", home=True).decode("latin-1"))
        self.assertEqual(marks[GROUP], set(range(1, 31)))

    def test_compresses_after_206_and_fetches_byte_for_byte(self):
        r, sb, conn = self.fetch(NntpNewsServer({GROUP: self.ARTS}, compress=True), "-P")
        self.check_fetched(r, sb)
        lines = conn.lines  # decompressed after the switch
        # The server lists READER: no MODE READER.
        self.assertEqual(lines[:2], ["CAPABILITIES", "COMPRESS DEFLATE"])
        self.assertNotIn("MODE READER", lines)
        self.assertIn("GROUP " + GROUP, lines)
        self.assertEqual(lines[-1], "QUIT")
        # Everything after the switch came compressed, and was raw deflate.
        self.assertGreater(conn.wire_received, 0)
        self.assertLess(conn.wire_sent, len(conn.sent))
        self.assertTrue(conn.crlf_only)

    def test_a_server_without_compress_gets_the_plain_dialogue(self):
        r, sb, conn = self.fetch(NntpNewsServer({GROUP: self.ARTS}), "-P")
        self.check_fetched(r, sb)
        self.assertEqual(conn.lines[:2], ["CAPABILITIES", "GROUP " + GROUP])
        self.assertNotIn("COMPRESS DEFLATE", conn.lines)
        self.assertEqual(conn.wire_received, 0)

    def test_without_the_option_no_capabilities_are_asked(self):
        plain_r, plain_sb, plain = self.fetch(NntpNewsServer({GROUP: self.ARTS}, compress=True))
        self.check_fetched(plain_r, plain_sb)
        self.assertNotIn("CAPABILITIES", plain.lines)
        self.assertNotIn("COMPRESS DEFLATE", plain.lines)
        # -P changes only the commands in front (no pipelining here):
        # CAPABILITIES and COMPRESS instead of MODE READER.
        _, _, compressed = self.fetch(NntpNewsServer({GROUP: self.ARTS}, compress=True), "-P")
        self.assertEqual(plain.lines[0], "MODE READER")
        self.assertEqual(compressed.lines[2:], plain.lines[1:])

    def test_over_tls_only_when_asked_twice(self):
        certs = shared_certs()
        context = server_context(certs.good)
        for option, is_compressed in (("-P", False), ("-PP", True)):
            with self.subTest(option=option):
                news = NntpNewsServer({GROUP: self.ARTS}, compress=True)
                handler = news.handler

                def over_tls(conn, handler=handler):
                    tls(context)(conn)
                    handler(conn)
                news.handler = over_tls
                r, sb, conn = self.fetch(news, option, url="nntps://localhost:%d",
                                         env={"SSL_CERT_FILE": certs.ca})
                self.check_fetched(r, sb)
                self.assertEqual("CAPABILITIES" in conn.lines, is_compressed)
                self.assertEqual(conn.wire_received > 0, is_compressed)


class CountingRelay:
    """A TCP relay on 127.0.0.1 in front of port that counts the bytes each
    way (the bytes on the wire, whatever they hold)."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.to_server = self.to_client = 0
        self.lock = threading.Lock()
        self.threads = []
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            for end in (client, server):  # no Nagle wait on the relay's own writes
                end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for a, b, up in ((client, server, True), (server, client, False)):
                t = threading.Thread(target=self._pump, args=(a, b, up), daemon=True)
                t.start()
                self.threads.append(t)

    def _pump(self, source, sink, up):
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
            with self.lock:
                if up:
                    self.to_server += len(data)
                else:
                    self.to_client += len(data)
            try:
                sink.sendall(data)
            except OSError:
                return

    def close(self):
        self.listener.close()
        for t in self.threads:
            t.join(30)


class CompressInnTest(unittest.TestCase):
    """A real INN offers COMPRESS DEFLATE: with -P the same text articles
    come byte for byte in a fraction of the bytes."""

    COUNT = 300

    @classmethod
    def setUpClass(cls):
        cls.inn = realservers.Inn(groups=(GROUP,)).start_for(cls)
        body = "".join("Line %d of an ordinary text article about offline news.\n" % i
                       for i in range(30))
        cls.inn.inject([realservers.make_article(GROUP, "text %d" % i, body)
                        for i in range(cls.COUNT)])

    def fetch(self, *options):
        sb = sandbox(self)
        sb.write("newsrc", crlf(NEWSRC), home=True)
        relay = CountingRelay(self.inn.reader_port)
        try:
            r = sb.run("kelpie", "-m", "-t", "1", *options,
                       "nntp://127.0.0.1:%d" % relay.port, timeout=120)
        finally:
            relay.close()
        self.assertEqual(r.code, 0, r)
        return packet_messages(sb.work, GROUP), relay.to_client, relay.to_server

    def test_same_articles_in_a_third_of_the_bytes(self):
        plain, plain_in, plain_out = self.fetch()
        compressed, wire_in, wire_out = self.fetch("-P")
        self.assertEqual(len(plain), self.COUNT)
        self.assertEqual(compressed, plain)
        print("\nINN, %d text articles: %d bytes received plain, %d compressed (%.2f); "
              "sent %d, %d" % (self.COUNT, plain_in, wire_in, wire_in / plain_in,
                               plain_out, wire_out))
        self.assertLess(wire_in * 3, plain_in)
        self.assertLess(wire_out, plain_out)

    def test_pipelined_with_every_strategy_and_thread_count(self):
        # Requests in flight on compressed connections: the same articles,
        # each once, and a second run finds nothing new.
        plain, _, _ = self.fetch()
        for strategy in ("0", "1", "2"):
            for threads in ("1", "4"):
                with self.subTest(strategy=strategy, threads=threads):
                    sb = sandbox(self)
                    sb.write("newsrc", crlf(NEWSRC), home=True)
                    url = "nntp://127.0.0.1:%d" % self.inn.reader_port
                    r = sb.run("kelpie", "-m", "-P", "-S", strategy, "-t", threads, url,
                               timeout=120)
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(sorted(packet_messages(sb.work, GROUP)), sorted(plain))
                    again = sb.run("kelpie", "-m", "-P", "-t", threads, url, timeout=120)
                    self.assertIn("kelpie: 0 articles read\n", again.out)


if __name__ == "__main__":
    unittest.main()
