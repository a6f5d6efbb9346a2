"""Black-box tests of gleaner on packets the tests make: matching articles
of binary news and USENET batch areas go into the new mail area with their
"X-gleaner: " line, which the real offline reader multimail lists and
opens; the command line's usage text; damaged input leaves every file as
it was, also on a full tmpfs."""

import os
import unittest

import multimail
from kelpietest import frame, read_areas, read_framed, sandbox
from test_recaster import files, run_limited, small_disk

ARTICLES = [
    b"From: a@kelpie.test\nNewsgroups: comp.os\nSubject: Linux one\n\nbody\n",
    b"From: b@kelpie.test\nNewsgroups: comp.os\nSubject: other\n\nsome LINUX in body\n",
    b"From: c@kelpie.test\nNewsgroups: comp.os\nSubject: none\n\nnothing\n",
]
BATCHED = [
    b"From: d@kelpie.test\nNewsgroups: alt.test\nSubject: batch linux\n\nx\r\n",
    b"From: e@kelpie.test\nNewsgroups: alt.test\nSubject: batch other\n\ny\n",
]
USAGE = ("\ngleaner v0.26 (qz190197)\n\tgenerate mail file from news according to <regexp>\n\n"
         "usage:  gleaner [OPTION] <regexp> <groupname> <outputfile>\n"
         "  -b   scan article body only (subject is part of body)\n"
         "  -h   scan article header\n"
         "  -q   be (almost) quiet\n")


def batch(articles):
    return b"".join(b"#! rnews %d\n" % len(a) + a for a in articles)


def glean(area, article):
    return b"X-gleaner: " + area + b"\n" + article


class GleanerTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)

    def write_packet(self):
        self.sb.write("AREAS", "0000001\tEmail\tbn\n0000002\tcomp.os.linux\tBn\n"
                               "0000003\talt.test\tun\n")
        self.sb.write("0000001.MSG", frame([b"Subject: linux mail\n\nlinux\n"]))
        self.sb.write("0000002.MSG", frame(ARTICLES))
        self.sb.write("0000003.MSG", batch(BATCHED))

    def test_copies_matches_of_both_news_formats(self):
        self.write_packet()
        r = self.sb.run("gleaner", "LINUX", "found", "GLEAN")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out,
                         "gleaner: comp.os.linux in 0000002.msg binary news format\n"
                         "gleaner: 2 matches\n"
                         "gleaner: alt.test in 0000003.msg USENET news format\n"
                         "gleaner: 1 matches\n"
                         "gleaner: GLEAN.msg created\n"
                         "gleaner: 3 matches of \"linux\" found in header/body&subject\n"
                         "gleaner: setup filter for \"X-gleaner: found\"\n")
        self.assertEqual(r.err, "")
        self.assertEqual(read_framed(os.path.join(self.sb.work, "GLEAN.msg")),
                         [glean(b"found", a) for a in (ARTICLES[0], ARTICLES[1], BATCHED[0])])
        self.assertEqual(read_areas(self.sb.work)[-1], ("GLEAN", "found", "bn"))
        # -h: the body's LINUX no longer counts; the area is skipped now.
        r = self.sb.run("gleaner", "-h", "-q", "linux", "found", "GLEAN")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "gleaner: 2 matches of \"linux\" found in header\n")
        self.assertEqual(len(read_framed(os.path.join(self.sb.work, "GLEAN.msg"))), 5)
        self.assertEqual(len(read_areas(self.sb.work)), 4)

    def test_command_line_errors_show_the_usage(self):
        cases = [
            (["linux", "found"], "gleaner: not enough parameters 1 3\n" + USAGE, ""),
            (["-x", "linux", "found", "GLEAN"], USAGE, "gleaner: invalid option -- 'x'\n"),
            (["-?"], USAGE, ""),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                r = self.sb.run("gleaner", *args)
                self.assertEqual((r.code, r.out, r.err), (1, out, err), r)
        self.assertEqual(self.sb.files(), [])

    def test_bad_input_leaves_every_file_as_it_was(self):
        cases = [
            ("short article", frame(ARTICLES) + b"\0\0\0\x40abc",
             "gleaner: 0000002.MSG ends inside message 4 (3 of 64 bytes)\n", 1),
            ("ill regexp", frame(ARTICLES), "gleaner: ill regexp \"linux(\": unmatched ()\n", 0),
        ]
        for name, news, err, code in cases:
            with self.subTest(name):
                self.write_packet()
                self.sb.write("GLEAN.msg", frame([b"earlier\n"]))
                self.sb.write("0000002.MSG", news)
                before = files(self.sb.work)
                regexp = "linux(" if name == "ill regexp" else "linux"
                r = self.sb.run("gleaner", "-q", regexp, "found", "GLEAN")
                self.assertEqual((r.code, r.err), (code, err), r)
                self.assertEqual(files(self.sb.work), before)

    def test_full_disk_leaves_every_file_as_it_was(self):
        with small_disk(self, 256 * 1024) as (work, limit):
            big = b"Subject: linux\n\n" + b"b" * 100000 + b"\n"
            with open(os.path.join(work, "AREAS"), "wb") as f:
                f.write(b"0000002\tcomp.os.linux\tBn\n")
            with open(os.path.join(work, "0000002.MSG"), "wb") as f:
                f.write(frame([big, big]))
            before = files(work)
            r = run_limited("gleaner", work, limit, ["linux", "found", "GLEAN"])
            self.assertEqual(r.returncode, 1, r)
            self.assertRegex(r.stderr, b"^fwrite: (No space left on device|File too large)\n$")
            self.assertEqual(files(work), before)


class MultimailReadsTheNewAreaTest(unittest.TestCase):
    def setUp(self):
        multimail.require()
        self.sb = sandbox(self)

    def test_multimail_lists_and_opens_the_found_area(self):
        self.sb.write("AREAS", "0000002\tcomp.os.linux\tBn\n")
        self.sb.write("0000002.MSG", frame(ARTICLES))
        r = self.sb.run("gleaner", "-q", "linux", "found", "GLEAN")
        self.assertEqual(r.code, 0, r)
        with multimail.Multimail(os.path.join(self.sb.path, "mmhome"), self.sb.work,
                                 os.path.join(self.sb.path, "up")) as mm:
            rows = mm.areas()
            names = [row[0] for row in rows]
            self.assertEqual([row for row in rows if row[0] == "found"],
                             [("found", "2", "2")], mm.screen())
            mm.open_area(names.index("found"))
            s = mm.screen()
        self.assertIn("Linux one", s)
        self.assertIn("other", s)
        self.assertNotIn("none", s)


if __name__ == "__main__":
    unittest.main()
