"""Black-box tests of kelpie's command line, start-up and status report:
the usage text byte for byte, every refused command line (standard error,
exit code 1, no packet left), the start log of a status report (no password
shown), and a packet of an earlier run that is kept."""

import os
import re
import subprocess
import unittest

from kelpietest import (find_nocase, frame, program, program_env, read_areas,
                        sandbox, unused_port)
from scripted import Pop3Mailbox, ScriptedServer

USAGE = (
    "Kelpie v1.2.9.29Beta [95/NT] (qz080798)\n"
    "task:  transfer POP3 mail and NNTP news to SOUP\n"
    "usage: kelpie [options] [URLs]\n"
    "  URL:  (nntp|pop3|smtp)://[userid[:password]@]host[:port]\n"
    "global options:\n"
    "  -h dir   Set home directory\n"
    "  -m       Do not get mail\n"
    "  -M       Generate status mail\n"
    "  -n       Do not get news\n"
    "  -P       Pipeline commands where the server allows it\n"
    "           (-PP: compress news also over TLS)\n"
    "  -Q       Query some information from the servers (for reception only)\n"
    "  -r       Read only mode.  Do not delete mail or update newsrc\n"
    "  -s       Send replies\n"
    "  -T n     Limit for throughput surveillance [default: 0]\n"
    "news reading options:\n"
    "  -a       Add new newsgroups to newsrc file\n"
    "  -c[n]    Mark every article as read except for the last n [default: 10]\n"
    "  -k n     Set maximum news packet size in kBytes\n"
    "  -K file  Set score file\n"
    "  -N file  Set newsrc file\n"
    "  -S n     News reading strategy [0..2, default 1]\n"
    "  -t n     Number of threads [1..20, standard: 4]\n"
    "  -u       Create news summary\n"
    "  -x       Do not process news Xref headers\n"
    "mail reading option:\n"
    "  -D       Force deletion of mail on POP3 server on each message\n"
    "  -Y       Do not use APOP even if available\n"
    "news transmission options (multiple destinations allowed):\n"
    "  -S n     News transmission strategy [1=standard (default), 0=push feed]\n"
)


class UsageTest(unittest.TestCase):
    def test_refused_command_lines(self):
        cases = [
            ([], "This version requires at least one command line argument!\n\n"),
            (["-?"], ""),
            (["-i"], ""),
            (["-z"], "kelpie: invalid option -- 'z'\n"),
            (["-m", "-t"], "kelpie: option requires an argument -- 't'\n"),
            (["-t", "0"], "ill num of threads 0\n\n"),
            (["-t", "21"], "ill num of threads 21\n\n"),
            (["news.example"], "ill URL news.example\n\n"),
            (["-c", "5"], "ill URL 5\n\n"),
            (["pop3://host", "-m"], "ill URL -m\n\n"),
            (["nntp://a", "nntp://b"], "too many nntp:// destinations\n\n"),
            (["-s"] + ["nntp://h%d" % i for i in range(5)],
             "too many nntp:// destinations\n\n"),
        ]
        for args, head in cases:
            with self.subTest(args=args):
                sb = sandbox(self)
                r = sb.run("kelpie", *args)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err, head + USAGE)
                self.assertEqual(r.out, "")
                # AREAS was created before the command line was read, and
                # removed again because it stayed empty.
                self.assertEqual(sb.files(), [])

    def test_accepted_limits_do_not_show_usage(self):
        sb = sandbox(self)
        r = sb.run("kelpie", "-m", "-n", "-t", "20", "-s",
                   *["nntp://h%d" % i for i in range(4)])
        self.assertNotIn("usage:", r.err)

    def test_program_name_is_last_path_component(self):
        sb = sandbox(self)
        r = sb.run("kelpie", "-q")
        self.assertTrue(r.err.startswith("kelpie: invalid option -- 'q'\n"), r)
        self.assertIn("usage: kelpie [options] [URLs]\n", r.err)

    def test_areas_that_cannot_be_created_ends_before_command_line(self):
        sb = sandbox(self)
        os.mkdir(os.path.join(sb.work, "AREAS"))
        r = sb.run("kelpie")  # no argument: would be a usage error
        self.assertEqual(r.code, 1, r)
        self.assertTrue(r.err.startswith("AREAS: "), r)
        self.assertNotIn("usage:", r.err)
        self.assertEqual(r.err.count("\n"), 1, r)


class StatusReportTest(unittest.TestCase):
    def read_report(self, sb):
        path = find_nocase(sb.work, "STSMAIL.MSG")
        self.assertIsNotNone(path, sb.files())
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def test_nothing_to_do_leaves_no_packet(self):
        sb = sandbox(self)
        r = sb.run("kelpie", "-m", "-n", "pop3://me:secret@127.0.0.1:1")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "")
        self.assertEqual(r.err, "")
        self.assertEqual(sb.files(), [])

    def test_status_mail_holds_start_and_finish_log(self):
        sb = sandbox(self)
        r = sb.run("kelpie", "-M", "-m", "-n", "-h", sb.home,
                   "pop3://me:secret@127.0.0.1:1")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "")  # the start log is not echoed
        self.assertEqual(read_areas(sb.work), [("STSMAIL", "Email", "mn")])
        report = self.read_report(sb)
        self.assertTrue(report.startswith("From POPmail "), report)
        self.assertIn("\nSubject: Kelpie status report: \n", report)
        self.assertIn("\nKelpie v1.2.9.29Beta [95/NT] (qz080798) started\n", report)
        self.assertIn(" -M -m -n -h %s pop3://...\n" % sb.home, report)
        self.assertIn("\nhome directory: %s\n" % sb.home, report)
        self.assertIn("\nnewsrc file:    %s/newsrc\n" % sb.home, report)
        self.assertIn("\nkill file:      %s/score\n" % sb.home, report)
        # Neither mail nor news matters: no server lines.
        self.assertNotIn("pop3 server:", report)
        self.assertNotIn("nntp server", report)
        # No byte moved: no statistics, just the finished line.
        self.assertNotIn("totally", report)
        self.assertIn("\nkelpie finished, retcode=0\n"
                      "-----------------------------------\n\n", report)
        self.assertNotIn("secret", report)

    def test_query_failures_show_servers_without_passwords(self):
        sb = sandbox(self)
        pop, news = unused_port(), unused_port()
        r = sb.run("kelpie", "-Q", "-M",
                   "POP3://me:secret1@127.0.0.1:%d" % pop,
                   "nntp://reader:secret2@127.0.0.1:%d" % news)
        # Both queries fail (nothing listens): 3 + 9; an even code.
        self.assertEqual(r.code, 12, r)
        report = self.read_report(sb)
        self.assertIn("\nSubject: Kelpie status report: 127.0.0.1 127.0.0.1 \n",
                      report)
        self.assertIn(" -Q -M POP3://... nntp://...\n", report)
        self.assertIn("\nnntp server0:   nntp://reader:*@127.0.0.1:%d\n" % news,
                      report)
        self.assertIn("\npop3 server:    pop3://me:*@127.0.0.1:%d\n" % pop, report)
        self.assertIn("\nkelpie finished, retcode=12\n", report)
        for text in (report, r.out, r.err):
            self.assertNotIn("secret", text)


class ExitCodeTest(unittest.TestCase):
    read_report = StatusReportTest.read_report

    def test_run_that_moved_bytes_prints_statistics(self):
        sb = sandbox(self)
        box = Pop3Mailbox([b"Subject: one\n\nbody\n"])
        with ScriptedServer(box.handler) as server:
            r = sb.run("kelpie", "-n", server.url("pop3", "kelpie", "kelpiepw"))
        self.assertEqual(r.code, 0, r)
        stats = re.search(r"kelpie: totally (\d+) bytes received, (\d+) bytes "
                          r"transmitted\nkelpie: (\d+)\.(\d)s elapsed, "
                          r"throughput (\d+) bytes/s\n", r.out)
        self.assertIsNotNone(stats, r)
        received, sent = int(stats.group(1)), int(stats.group(2))
        self.assertGreater(received, 0)
        self.assertGreater(sent, 0)
        tenths = max(1, int(stats.group(3)) * 10 + int(stats.group(4)))
        self.assertEqual(int(stats.group(5)), (received + sent) * 10 // tenths)
        # Success: no status report, only the mail area.
        self.assertEqual([a[1:] for a in read_areas(sb.work)], [("Email", "bn")])
        self.assertIsNone(find_nocase(sb.work, "STSMAIL.MSG"))

    def test_failed_mail_gives_odd_code_and_forces_report(self):
        sb = sandbox(self)
        r = sb.run("kelpie", "-n", "pop3://me:secret@127.0.0.1:%d" % unused_port())
        self.assertEqual(r.code, 1, r)
        self.assertEqual(read_areas(sb.work), [("STSMAIL", "Email", "mn")])
        report = self.read_report(sb)
        self.assertIn("\nkelpie finished, retcode=1\n", report)
        self.assertIn("\npop3 server:    pop3://me:*@127.0.0.1:", report)
        self.assertNotIn("secret", report + r.out + r.err)

    def test_closed_standard_output_keeps_log_lines_out_of_the_packet(self):
        # Started with standard output closed, the first file opened would
        # take descriptor 1, and echoed log lines would land in it.
        sb = sandbox(self)
        port = unused_port()
        proc = subprocess.run(
            ["sh", "-c", 'exec "$0" "$@" >&-', program("kelpie"), "-n",
             "pop3://127.0.0.1:%d" % port],
            cwd=sb.work, env=program_env(sb.home), stdin=subprocess.DEVNULL,
            stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(read_areas(sb.work), [("STSMAIL", "Email", "mn")])
        self.assertNotIn(b"kelpie:", sb.read("AREAS"))


class KeptPacketTest(unittest.TestCase):
    AREAS = b"0000001\tEmail\tbn\n0000002\tde.test\tBn\n"

    def old_packet(self, sb):
        sb.write("AREAS", self.AREAS)
        sb.write("0000001.MSG", frame([b"From: a\n\nmail\n"]))
        sb.write("0000002.MSG", frame([b"Newsgroups: de.test\n\nnews\n"]))

    def test_unread_packet_survives_a_run(self):
        sb = sandbox(self)
        self.old_packet(sb)
        r = sb.run("kelpie", "-m", "-n", "pop3://127.0.0.1:1")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sb.read("AREAS"), self.AREAS)
        self.assertEqual(sb.read("0000001.MSG"), frame([b"From: a\n\nmail\n"]))
        self.assertEqual(sb.files(), ["0000001.MSG", "0000002.MSG", "AREAS"])

    def test_status_report_is_added_to_a_kept_packet(self):
        sb = sandbox(self)
        self.old_packet(sb)
        r = sb.run("kelpie", "-M", "-m", "-n", "pop3://127.0.0.1:1")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sb.read("AREAS"), self.AREAS + b"STSMAIL\tEmail\tmn\n")
        self.assertEqual(sb.read("0000002.MSG"),
                         frame([b"Newsgroups: de.test\n\nnews\n"]))
        self.assertIn("kelpie finished, retcode=0", self.read_report(sb))

    read_report = StatusReportTest.read_report

    def test_empty_areas_is_removed(self):
        sb = sandbox(self)
        sb.write("AREAS", b"")
        r = sb.run("kelpie", "-m", "-n", "pop3://127.0.0.1:1")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sb.files(), [])


if __name__ == "__main__":
    unittest.main()
