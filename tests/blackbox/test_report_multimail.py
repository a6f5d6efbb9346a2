"""The status report as the real offline reader multimail (mm) shows it: a
run with -M leaves a packet whose report area mm lists with its message.
mm is driven through tmux by mm/mm-areas.sh, which prints the area list."""

import os
import re
import shutil
import subprocess
import unittest

from kelpietest import sandbox
from scripted import Pop3Mailbox, ScriptedServer

HERE = os.path.dirname(os.path.abspath(__file__))
AREA_LINE = re.compile(r"^\*?\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s*$")


def area_list(packet_dir, home):
    out = subprocess.run([os.path.join(HERE, "mm", "mm-areas.sh"), packet_dir, home],
                         capture_output=True, text=True, timeout=60,
                         stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        raise AssertionError("mm-areas.sh failed: %s%s" % (out.stdout, out.stderr))
    rows = []
    for line in out.stdout.splitlines():
        m = AREA_LINE.match(line)
        if m:
            rows.append((m.group(2), m.group(3), m.group(4)))
    return rows


@unittest.skipUnless(shutil.which("mm") and shutil.which("tmux"),
                     "needs multimail and tmux (scripts/deps.sh installs them)")
class MultimailReportTest(unittest.TestCase):
    def test_multimail_lists_the_status_report_with_its_message(self):
        box = Pop3Mailbox([b"From: Alice <a@x>\nSubject: hello\n\nbody\n"])
        sb = sandbox(self)
        with ScriptedServer(box.handler) as server:
            r = sb.run("kelpie", "-n", "-M", server.url("pop3", "kelpie", "kelpiepw"))
        self.assertEqual(r.code, 0, r)
        report = sb.read("STSMAIL.MSG").decode("latin-1")
        self.assertRegex(report.split("\n", 1)[0],
                         r"^From POPmail [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d "
                         r"\d\d:\d\d:\d\d \d{4}$")
        rows = area_list(sb.work, os.path.join(sb.path, "mmhome"))
        # The mail area and the report area, one message each.
        self.assertEqual(rows, [("Email", "1", "1"), ("Email", "1", "1")], rows)
