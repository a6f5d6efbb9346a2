#!/bin/bash
# Opens an unpacked SOUP packet directory in the offline reader multimail
# (command mm) through tmux and prints its area list, one line per area with
# its message counts, then quits.
#
#   mm-areas.sh PACKETDIR MMHOME
#
# mm opens only archives; named as "mm DIR/AREAS", the AREAS file is taken
# for an archive of unknown kind, and unknownUncompressCommand
# (mm-uncompress.sh) copies the packet files into mm's work directory.
# MMHOME becomes mm's HOME (its .mmailrc and work files); it is emptied.
set -euo pipefail
pkt=$(cd "$1" && pwd)
home=$2
here=$(cd "$(dirname "$0")" && pwd)
tmux_=(tmux -L "kelpie-mm-$$")
rm -rf "$home"
mkdir -p "$home/mmail/up" "$home/mmail/down" "$home/mmail/save"
cat >"$home/.mmailrc" <<RC
Version: 0.52
UserName: Kelpie User
InetAddr: user@kelpie.test
mmHomeDir: $home/mmail
TempDir: $home/mmail
PacketDir: $pkt
ReplyDir: $home/mmail/up
SaveDir: $home/mmail/save
unknownUncompressCommand: $here/mm-uncompress.sh
unknownCompressCommand: /bin/true
AreaMode: All
LetterMode: All
UseTaglines: No
UseLynxNav: No
UseColors: No
Mouse: No
RC
cleanup() { "${tmux_[@]}" kill-server 2>/dev/null || true; }
trap cleanup EXIT
"${tmux_[@]}" new-session -d -s mm -x 100 -y 30 \
    "env HOME=$home TERM=screen mm $pkt/AREAS; sleep 30"
for _ in $(seq 1 100); do
    screen=$("${tmux_[@]}" capture-pane -p -t mm 2>/dev/null || true)
    if grep -q 'Edit .mmailrc now' <<<"$screen"; then
        "${tmux_[@]}" send-keys -t mm n
    fi
    if grep -q 'Area#' <<<"$screen"; then
        sleep 0.3
        "${tmux_[@]}" capture-pane -p -t mm | grep -E 'Area#|^x[h ]*x[ *R]+ +[0-9]+ ' |
            sed 's/^[xh]*x//; s/x[xh]*$//'
        "${tmux_[@]}" send-keys -t mm C-x
        exit 0
    fi
    sleep 0.1
done
echo "mm did not show its area list:" >&2
"${tmux_[@]}" capture-pane -p -t mm >&2 || true
exit 1
