#!/bin/sh
# multimail's unknownUncompressCommand: called as  CMD <packetfile>  in mm's
# work directory. For the AREAS file of an unpacked packet, copies that
# directory's packet files here, so mm reads the directory as a packet.
src=$(dirname "$1")
for f in "$src"/*; do
    [ -f "$f" ] || continue
    case $(basename "$f") in
        AREAS|areas|*.MSG|*.msg|*.IDX|*.idx) cp "$f" . ;;
    esac
done
exit 0
