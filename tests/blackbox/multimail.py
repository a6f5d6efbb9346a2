"""The offline reader multimail (Debian package multimail, command mm),
driven through tmux, so that tests can have a real reader write replies.

mm has no batch mode; it runs in a detached tmux session of a private tmux
server, and the test sends keys and reads the screen. It opens an unpacked
SOUP directory when given the directory's AREAS file as its packet: its
unknownUncompressCommand (mm/soupdir-uncompress.sh) copies the packet files
into mm's work directory. When it saves replies, its unknownCompressCommand
(mm/soupdir-compress.sh) copies REPLIES and the R*.MSG files into the reply
directory. The editor (mm/editor.sh) appends one line to the draft.

    with Multimail(home, packet_dir, reply_dir) as mm:
        mm.areas()               # [(name, total, unread), ...]
        mm.open_area(0)          # the area list's first area
        mm.open_letter()         # its first letter
        mm.reply_by_mail()       # "N": a private e-mail reply
        mm.back_to_areas()
        mm.open_area(1); mm.open_letter(); mm.follow_up()   # "R"
    # reply_dir now holds REPLIES and R0000000.MSG, R0000001.MSG

`require()` raises unittest.SkipTest (not root) or RuntimeError (root) when
mm, tmux or zip is missing; scripts/deps.sh installs them.
"""

import os
import re
import shutil
import subprocess
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "mm")
WAIT = 10.0  # seconds for any one screen to appear

# An area of the area list once its border is stripped: number, name,
# total and unread letters.
AREA_LINE = re.compile(r"^\*?\s*(\d+)\s+(\S+)\s+(\d+)\s+(\d+)$")

USER_NAME = "Kelpie User"
USER_ADDRESS = "user@kelpie.test"


def require():
    missing = [p for p in ("mm", "tmux", "zip", "unzip") if shutil.which(p) is None]
    if not missing:
        return
    text = ("missing for the multimail tests: %s (the Debian packages multimail, "
            "tmux, zip, unzip; scripts/deps.sh installs them)" % " ".join(missing))
    if os.geteuid() != 0:
        raise unittest.SkipTest(text)
    raise RuntimeError(text)


class Multimail:
    """One mm process on packet_dir/AREAS; replies land in reply_dir."""

    def __init__(self, home, packet_dir, reply_dir):
        self.home = os.path.abspath(home)
        self.packet_dir = os.path.abspath(packet_dir)
        self.reply_dir = os.path.abspath(reply_dir)
        # A tmux server of its own: parallel tests never share sessions.
        self.socket = os.path.join(self.home, "tmux.sock")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket] + list(args),
                              stdin=subprocess.DEVNULL, capture_output=True,
                              check=check, timeout=WAIT)

    def _write_rc(self):
        mmail = os.path.join(self.home, "mmail")
        for d in ("up", "down", "save"):
            os.makedirs(os.path.join(mmail, d), exist_ok=True)
        rc = {
            "Version": "0.52",
            "UserName": USER_NAME,
            "InetAddr": USER_ADDRESS,
            "mmHomeDir": mmail,
            "TempDir": mmail,
            "editor": os.path.join(SCRIPTS, "editor.sh"),
            "PacketDir": self.packet_dir,
            "ReplyDir": os.path.join(mmail, "up"),
            "SaveDir": os.path.join(mmail, "save"),
            "zipUncompressCommand": "unzip -joLq",
            "zipCompressCommand": "zip -jkq",
            "unknownUncompressCommand": os.path.join(SCRIPTS, "soupdir-uncompress.sh"),
            "unknownCompressCommand": os.path.join(SCRIPTS, "soupdir-compress.sh"),
            "AreaMode": "All",
            "LetterSort": "Number",
            "LetterMode": "All",
            "UseTaglines": "No",  # else a tagline picker follows each letter
            "AutoSaveReplies": "Yes",  # the replies are saved after each letter
            "UseLynxNav": "No",
            "UseColors": "No",
            "Mouse": "No",
        }
        with open(os.path.join(self.home, ".mmailrc"), "w") as f:
            f.write("".join("%s: %s\n" % kv for kv in rc.items()))

    def start(self):
        os.makedirs(self.home, exist_ok=True)
        self._write_rc()
        env = " ".join("%s=%s" % kv for kv in (
            ("HOME", self.home), ("TERM", "screen"), ("MM_REPLYDIR", self.reply_dir),
            ("ESCDELAY", "25")))  # curses waits a second after Escape by default
        self._tmux("new-session", "-d", "-s", "mm", "-x", "100", "-y", "30",
                   "env %s mm %s/AREAS; echo MM-EXIT=$?; sleep 30" % (env, self.packet_dir))
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            screen = self.screen()
            if "Edit .mmailrc now" in screen:  # mm added keywords to the file
                self.keys("n")
            if "Area#" in screen:
                return
            time.sleep(0.1)
        raise AssertionError("mm showed no area list:\n" + self.screen())

    def stop(self):
        self._tmux("kill-server", check=False)

    def screen(self):
        r = self._tmux("capture-pane", "-p", "-t", "mm", check=False)
        return r.stdout.decode("latin-1")

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "mm", *keys)

    def wait_for(self, text, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if text in screen:
                return screen
            time.sleep(0.1)
        raise AssertionError("mm did not show %r:\n%s" % (text, self.screen()))

    def wait_quiet(self, seconds=0.3):
        """Lets mm finish drawing before the next key."""
        time.sleep(seconds)

    def areas(self):
        """The area list as (name, total, unread) rows, in its order.
        Requires: the area list is on the screen."""
        self.wait_for("Area#")
        self.wait_quiet()
        rows = []
        for line in self.screen().splitlines():
            m = AREA_LINE.match(line.strip("xh "))
            if m:
                rows.append((m.group(2), m.group(3), m.group(4)))
        return rows

    # ---- the steps of a reply session ----------------------------------------------
    def open_area(self, index):
        """From the area list: the letter list of area `index` (0 = first)."""
        self.keys("Home")  # the REPLY line above the first area
        self.wait_quiet(0.2)
        for _ in range(index + 1):
            self.keys("Down")
            self.wait_quiet(0.2)
        self.keys("Enter")
        self.wait_for("Msg#")
        self.wait_quiet()

    def open_letter(self):
        """From a letter list: its first letter."""
        self.keys("Enter")
        self.wait_for("Subj:")
        self.wait_quiet()

    def _reply_files(self):
        if not os.path.isdir(self.reply_dir):
            return 0
        return len([f for f in os.listdir(self.reply_dir) if f.upper().endswith(".MSG")])

    def _write_letter(self, key):
        before = self._reply_files()
        self.keys(key)
        self.wait_quiet(0.8)
        if "Reply goes to area" in self.screen():
            self.keys("Enter")  # the current area
            self.wait_quiet(0.5)
        self.wait_for("From: " + USER_NAME)
        self.keys("Enter")  # accept From/To/Subject: the editor runs
        deadline = time.monotonic() + WAIT
        while self._reply_files() == before:  # the editor sleeps a second
            if time.monotonic() > deadline:
                raise AssertionError("mm saved no reply:\n" + self.screen())
            if "Cancel this letter" in self.screen():
                self.keys("n")
            time.sleep(0.1)
        self.wait_quiet(0.5)  # the copy of the reply files ends

    def reply_by_mail(self):
        self._write_letter("N")

    def follow_up(self):
        self._write_letter("R")

    def back_to_areas(self):
        """From a letter: back through the letter list to the area list."""
        self.keys("Escape")
        self.wait_for("Msg#  From")
        self.wait_quiet()
        self.keys("Escape")
        self.wait_for("Area#")
        self.wait_quiet()

    def quit(self):
        """Ctrl-X: leaves at once (the replies are saved already)."""
        self.keys("C-x")
        self.wait_for("MM-EXIT")
