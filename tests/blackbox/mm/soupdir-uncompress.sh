#!/bin/sh
# multimail's "unknownUncompressCommand": mm runs  CMD <packet file>  in its
# work directory. The packet file is the AREAS file of an unpacked SOUP
# directory: copy that directory's packet files here, so that mm reads the
# directory as a packet.
src=$(dirname "$1")
for f in "$src"/*; do
    [ -f "$f" ] || continue
    case $(basename "$f") in
        AREAS|areas|*.MSG|*.msg|*.IDX|*.idx) cp "$f" . ;;
    esac
done
exit 0
