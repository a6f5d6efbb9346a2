"""Black-box tests of what a news run leaves for the next one, against a
scripted NNTP server on 127.0.0.1: newsrc lines that kelpie does not
understand, the commands file after requests that could not be served, the
summary (-u) and its index areas."""

import os
import unittest

from kelpietest import crlf, find_nocase, read_areas, sandbox
from scripted import NntpNewsServer, ScriptedServer

WAIT = 30.0


def article(group, n):
    return ("From: t%d@x.test\nSubject: %s %d\nMessage-ID: <%s.%d@x.test>\n\n"
            "body %d\n" % (n, group, n, group, n, n)).encode()


class NewsrcLinesTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox(self)

    def test_lines_not_understood_survive_a_run(self):
        groups = {"kelpie.a": [article("kelpie.a", n) for n in range(1, 6)]}
        self.sb.write("newsrc", crlf("  comp.indented: 1-500\nkelpie.a: 1-2\n"
                                     "\tcomp.tabbed: 1-9\n\n!odd\n"), home=True)
        with ScriptedServer(NntpNewsServer(groups).handler) as server:
            r = self.sb.run("kelpie", "-m", "-t", "2", "nntp://127.0.0.1:%d" % server.port,
                            timeout=WAIT)
        self.assertEqual(r.code, 0, r)
        self.assertIn("kelpie: 3 articles read\n", r.out)
        newsrc = os.path.join(self.sb.home, "newsrc")
        self.assertEqual(r.err.count("not understood"), 1, r.err)
        self.assertIn("%s: 3 lines not understood, kept as written (first: line 1)\n"
                      % newsrc, r.err)
        self.assertEqual(self.sb.read("newsrc", home=True).decode("latin-1"),
                         crlf("  comp.indented: 1-500\nkelpie.a: 1-5\n"
                              "\tcomp.tabbed: 1-9\n\n!odd\n"))
        # The lines were no groups: nothing was asked about them.
        self.assertFalse([l for l in server.all_lines() if "comp." in l])


if __name__ == "__main__":
    unittest.main()
