#!/bin/sh
# Cost of the tree walk over one large directory (the directory is closed and
# reopened around every entry), against find(1) over the same directory.
#   bench/walk_bigdir.sh [ENTRIES]        (default 100000; needs `make` first)
set -e
cd "$(dirname "$0")/.."
entries=${1:-100000}
work=$(mktemp -d "${TMPDIR:-/tmp}/qebbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 -Isrc bench/walk_bigdir.cpp \
    build/libqebcore.a -o "$work/walk_bigdir"
mkdir "$work/big"
(cd "$work/big" && seq 1 "$entries" | sed 's/^/file_with_a_longer_name_/' | xargs touch)
echo "walk:"
"$work/walk_bigdir" "$work/big"
echo "find -ls:"
/usr/bin/time -f "%e s" find "$work/big" -ls >/dev/null
