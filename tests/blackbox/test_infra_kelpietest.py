"""Self-tests of kelpietest.py: running programs in a sandbox, time-outs,
sanitizer reports, and the packet-file helpers."""

import os
import signal
import time
import unittest
from unittest import mock

import kelpietest
from kelpietest import Sandbox, crlf, find_nocase, frame, read_areas, read_framed, sandbox

SH = "/bin/sh"


class RunTest(unittest.TestCase):
    def test_runs_in_work_with_a_clean_environment(self):
        sb = sandbox(self)
        with mock.patch.dict(os.environ, {"NNTPSERVER": "news.example", "MAILER": "evil",
                                          "HOME": "/root"}):
            r = sb.run(SH, "-c", 'pwd; echo "$HOME|${NNTPSERVER-unset}|${MAILER-unset}|$TZ"; '
                                 'cat; echo err >&2; exit 3', stdin=b"in put\n")
        self.assertEqual(r.code, 3)
        self.assertEqual(r.out, "%s\n%s|unset|unset|UTC\nin put\n" % (sb.work, sb.home))
        self.assertEqual(r.stderr, b"err\n")
        self.assertFalse(r.timed_out)

    def test_env_sets_and_removes_variables(self):
        sb = sandbox(self)
        r = sb.run(SH, "-c", 'echo "${NNTPSERVER-unset} ${TZ-unset}"',
                   env={"NNTPSERVER": "127.0.0.1", "TZ": None})
        self.assertEqual(r.out, "127.0.0.1 unset\n")

    def test_program_is_looked_up_in_kelpie_bin(self):
        sb = sandbox(self)
        os.makedirs(os.path.join(sb.path, "bin"))
        tool = os.path.normpath(sb.write("../bin/tool", "#!/bin/sh\necho tool \"$@\"\n",
                                         mode=0o755))
        with mock.patch.dict(os.environ, {"KELPIE_BIN": os.path.dirname(tool)}):
            self.assertEqual(kelpietest.program("tool"), tool)
            self.assertEqual(sb.run("tool", "a", 1).out, "tool a 1\n")
            with self.assertRaisesRegex(FileNotFoundError, "program nothere not built"):
                kelpietest.program("nothere")

    def test_timeout_kills_the_whole_group(self):
        sb = sandbox(self)
        script = "sleep 30 & echo $! > child.pid; wait"
        t0 = time.monotonic()
        with self.assertRaisesRegex(AssertionError, "did not end in time"):
            sb.run(SH, "-c", script, timeout=0.5)
        r = sb.run(SH, "-c", script, timeout=0.5, expect_timeout=True)
        self.assertLess(time.monotonic() - t0, 10)
        self.assertTrue(r.timed_out)
        self.assertEqual(r.code, -signal.SIGKILL)
        child = int(sb.read("child.pid"))
        self.assertTrue(kelpietest.wait_for(lambda: not _running(child), timeout=5))

    def test_sanitizer_report_fails_whatever_the_exit_code(self):
        sb = sandbox(self)
        cases = [
            ("echo '==1==ERROR: AddressSanitizer: heap-use-after-free' >&2; exit 1", True),
            ("echo 'x.cc:3:5: runtime error: signed integer overflow' >&2", True),
            ("exit %d" % kelpietest.SANITIZER_EXIT, True),
            ("echo 'an ordinary error' >&2; exit 1", False),
        ]
        for script, reported in cases:
            with self.subTest(script=script):
                if reported:
                    self.assertRaisesRegex(AssertionError, "sanitizer report", sb.run, SH, "-c",
                                           script)
                    self.assertTrue(sb.run(SH, "-c", script, sanitizer_ok=True).sanitizer_report)
                else:
                    self.assertEqual(sb.run(SH, "-c", script).code, 1)

    def test_sanitizer_options_are_passed(self):
        sb = sandbox(self)
        r = sb.run(SH, "-c", 'echo "$ASAN_OPTIONS"')
        self.assertIn("exitcode=%d" % kelpietest.SANITIZER_EXIT, r.out)

    def test_start_signal_wait(self):
        sb = sandbox(self)
        running = sb.start(SH, "-c", "trap 'echo got term; exit 7' TERM; echo ready; "
                                     ": > trapped; while :; do sleep 0.05; done")
        self.assertTrue(kelpietest.wait_for(lambda: sb.exists("trapped"), timeout=10))
        running.signal(signal.SIGTERM)
        r = running.wait(timeout=10)
        self.assertEqual((r.code, r.out), (7, "ready\ngot term\n"))

    def test_sandbox_removes_itself(self):
        with Sandbox() as sb:
            sb.write("x", b"1")
            sb.write(".newsrc", b"", home=True)
            self.assertEqual(sb.files(), ["x"])
            self.assertEqual(sb.files(home=True), [".newsrc"])
        self.assertFalse(os.path.exists(sb.path))


def _running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class PacketHelperTest(unittest.TestCase):
    def test_frame_and_read_framed(self):
        sb = sandbox(self)
        msgs = [b"From: a\n\nbody\n", b"", b"x" * 70000]
        path = sb.write("0000001.MSG", frame(msgs))
        self.assertEqual(read_framed(path), msgs)
        self.assertEqual(frame([b"ab"]), b"\x00\x00\x00\x02ab")
        for broken in (frame([b"abc"])[:-1], frame([b"abc"]) + b"\x00\x00"):
            with self.subTest(broken=broken):
                sb.write("bad.MSG", broken)
                self.assertRaises(AssertionError, read_framed, os.path.join(sb.work, "bad.MSG"))

    def test_read_areas_and_case_insensitive_lookup(self):
        sb = sandbox(self)
        self.assertEqual(read_areas(sb.work), [])
        sb.write("areas", b"0000001\tEmail\tbn\n0000002\talt.test\tBn\n")
        self.assertEqual(read_areas(sb.work), [("0000001", "Email", "bn"),
                                               ("0000002", "alt.test", "Bn")])
        self.assertEqual(find_nocase(sb.work, "AREAS"), os.path.join(sb.work, "areas"))
        self.assertIsNone(find_nocase(sb.work, "REPLIES"))
        for bad in (b"0000001\tEmail\n", b"0000001\tEmail\tbn"):
            with self.subTest(bad=bad):
                sb.write("areas", bad)
                self.assertRaises(AssertionError, read_areas, sb.work)

    def test_crlf(self):
        self.assertEqual(crlf("a: 1\nb! 0\r\n"), "a: 1\r\nb! 0\r\n")
        self.assertEqual(crlf(b"x\n"), b"x\r\n")

    def test_unused_port_refuses(self):
        import socket
        port = kelpietest.unused_port()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2)
        # no server started meanwhile can take it, SO_REUSEADDR or not
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        with self.assertRaises(OSError):
            s.bind(("127.0.0.1", port))


if __name__ == "__main__":
    unittest.main()
