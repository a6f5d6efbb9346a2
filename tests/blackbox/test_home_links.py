"""Files in HOME are the user's own and may be links on purpose (a dotfile
manager's): kelpie replaces a newsrc or newstime that is a link at its
target, crash-safe in the target's directory, and the link stays."""

import os
import unittest

from kelpietest import crlf, sandbox
from scripted import NntpNewsServer, ScriptedServer


def article(group, n):
    return ("From: t@x.test\nSubject: %s %d\nMessage-ID: <%s.%d@x.test>\n\n"
            "body %d\n" % (group, n, group, n, n)).encode()


class HomeLinkTest(unittest.TestCase):
    def test_newsrc_and_newstime_links_are_kept_and_their_targets_replaced(self):
        sb = sandbox(self)
        dotfiles = os.path.join(sb.path, "dotfiles")
        os.mkdir(dotfiles)
        old_newsrc = crlf("kelpie.a: 1-2\n")
        with open(os.path.join(dotfiles, "newsrc"), "w", newline="") as f:
            f.write(old_newsrc)
        home_newsrc = os.path.join(sb.home, "newsrc")
        home_newstime = os.path.join(sb.home, "newstime")
        os.symlink(os.path.join(dotfiles, "newsrc"), home_newsrc)
        # A relative link whose target does not exist yet.
        os.symlink("../dotfiles/newstime", home_newstime)
        groups = {"kelpie.a": [article("kelpie.a", n) for n in range(1, 5)],
                  "kelpie.new": [article("kelpie.new", 1)]}
        with ScriptedServer(NntpNewsServer(groups).handler) as server:
            r = sb.run("kelpie", "-m", "-a", "nntp://127.0.0.1:%d" % server.port)
        self.assertEqual(r.code, 0, r)

        self.assertEqual(os.readlink(home_newsrc), os.path.join(dotfiles, "newsrc"))
        self.assertEqual(os.readlink(home_newstime), "../dotfiles/newstime")
        with open(os.path.join(dotfiles, "newsrc"), newline="") as f:
            self.assertEqual(f.read(), crlf("kelpie.a: 1-4\nkelpie.new! 0\n"))
        self.assertTrue(os.path.isfile(os.path.join(dotfiles, "newstime")))
        # The backup is a file of the old state beside the link.
        backup = os.path.join(sb.home, "newsrc.old")
        self.assertFalse(os.path.islink(backup))
        with open(backup, newline="") as f:
            self.assertEqual(f.read(), old_newsrc)
        # No temporary file was left in either directory.
        self.assertEqual(sorted(os.listdir(dotfiles)), ["newsrc", "newstime"])
        self.assertEqual(sorted(n for n in os.listdir(sb.home) if "news" in n),
                         ["newsrc", "newsrc.old", "newstime"])


if __name__ == "__main__":
    unittest.main()
