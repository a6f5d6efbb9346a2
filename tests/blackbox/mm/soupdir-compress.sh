#!/bin/sh
# multimail's "unknownCompressCommand": mm runs  CMD <archive> <files...>
#   reply packet:  CMD <ReplyDir>/<base>.rep REPLIES R0000000.MSG ...
#     (in its upwork directory): copy REPLIES and the reply files to
#     $MM_REPLYDIR, then build the zip that mm opens again on its next start.
#   read markers:  CMD <packet dir>/AREAS areas.red
#     ignored: nothing is written into the packet directory (a plain zip
#     would create AREAS.zip there).
out=$1; shift
case $out in
    *.rep|*.REP)
        if [ -n "${MM_REPLYDIR:-}" ]; then
            mkdir -p "$MM_REPLYDIR"
            for f in "$@"; do [ -f "$f" ] && cp "$f" "$MM_REPLYDIR/"; done
        fi
        rm -f "$out"
        exec zip -jkq "$out" "$@" ;;
    *)  exit 0 ;;
esac
