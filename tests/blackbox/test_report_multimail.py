"""The status report as the real offline reader multimail (mm) shows it: a
run with -M leaves a packet whose report area mm lists with its message."""

import os
import unittest

import multimail
from kelpietest import sandbox
from scripted import Pop3Mailbox, ScriptedServer


class MultimailReportTest(unittest.TestCase):
    def setUp(self):
        multimail.require()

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
        with multimail.Multimail(os.path.join(sb.path, "mmhome"), sb.work,
                                 os.path.join(sb.path, "up")) as mm:
            rows = mm.areas()
        # The mail area and the report area, one message each.
        self.assertEqual(rows, [("Email", "1", "1"), ("Email", "1", "1")], rows)


if __name__ == "__main__":
    unittest.main()
