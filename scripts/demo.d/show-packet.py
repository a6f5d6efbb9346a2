#!/usr/bin/python3
"""Lists a SOUP packet directory: its files, the AREAS lines, and for every
area the messages it holds (length-framed areas) or its first lines."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "blackbox"))
from kelpietest import find_nocase, read_areas, read_framed  # noqa: E402

MAX_SHOWN = 10   # messages listed per area


def header(message, name):
    head = message.split(b"\n\n", 1)[0]
    for line in head.split(b"\n"):
        if line.lower().startswith(name.lower().encode() + b":"):
            return line.split(b":", 1)[1].strip().decode("latin-1")
    return ""


def main(directory):
    names = sorted(os.listdir(directory))
    print("files:")
    for n in names:
        print("  %-16s %8d bytes" % (n, os.path.getsize(os.path.join(directory, n))))
    if not names:
        print("  (none)")
    try:
        areas = read_areas(directory)
    except AssertionError as e:
        print("AREAS is not well formed: %s" % e)
        return
    print("AREAS:")
    for prefix, area, encoding in areas:
        print("  %s\t%s\t%s" % (prefix, area, encoding))
    for prefix, area, encoding in areas:
        path = find_nocase(directory, prefix + (".IDX" if encoding == "ic" else ".MSG"))
        print("area %s (%s, %s):" % (area, encoding, os.path.basename(path) if path else "no file"))
        if path is None:
            continue
        if encoding[:1] in ("b", "B"):
            try:
                messages = read_framed(path)
            except AssertionError as e:
                print("  framing broken: %s" % e)
                continue
            for m in messages[:MAX_SHOWN]:
                print("  %6d bytes  From: %s  Subject: %s"
                      % (len(m), header(m, "From"), header(m, "Subject")))
            if len(messages) > MAX_SHOWN:
                print("  ... %d messages in all" % len(messages))
        else:
            with open(path, "rb") as f:
                for line in f.read().decode("latin-1").splitlines()[:15]:
                    print("  | " + line)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
