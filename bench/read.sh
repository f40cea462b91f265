#!/bin/sh
# Table of contents of a seekable archive file: qeb -t against tar -tf over
# archives of the same tree. qeb reads only the header blocks and positions
# over the data, as tar does. Prints both timings and the ratio qeb / tar.
#   bench/read.sh [FILES] [KBYTES]   (default 3000 files of 64 Kb; needs `make` first)
set -e
cd "$(dirname "$0")/.."
files=${1:-3000}
kbytes=${2:-64}
work=$(mktemp -d "${TMPDIR:-/tmp}/qebbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
qeb=$PWD/build/qeb

mkdir -p "$work/tree"
i=0
while [ "$i" -lt "$files" ]; do
  d="$work/tree/d$((i / 100))"
  mkdir -p "$d"
  head -c $((kbytes * 1024)) /dev/urandom > "$d/file_$i"
  i=$((i + 1))
done

export QEBTAB="$work/qebtab" QEBEXECLOG="$work/execlog" QEBTMPDIR="$work"
: > "$QEBTAB"
(cd "$work" && "$qeb" -c -f "$work/archive.qeb" tree >/dev/null 2>&1) || true
size=0
[ -f "$work/archive.qeb" ] && size=$(wc -c < "$work/archive.qeb")
if [ "$size" -lt 4096 ]; then
  # The program cannot create archives yet: lay one out with the format routines.
  g++ -std=c++20 -O2 -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 -Isrc bench/read_mkarchive.cpp \
      build/libqebcore.a -o "$work/read_mkarchive"
  (cd "$work" && ./read_mkarchive tree archive.qeb)
fi
(cd "$work" && tar -cf archive.tar tree)

listed=$("$qeb" -tV -f "$work/archive.qeb" 2>/dev/null | grep -c '^tree' || true)
read_blocks=$("$qeb" -tV -f "$work/archive.qeb" 2>/dev/null | sed -n 's/^Archive I\/O:[[:space:]]*\([0-9]*\) blocks.*read$/\1/p')
echo "archive: $(wc -c < "$work/archive.qeb") bytes, $listed entries listed, $read_blocks blocks read"

hyperfine --warmup 3 --min-runs 10 --export-json "$work/times.json" \
  "$qeb -t -f $work/archive.qeb" "tar -tf $work/archive.tar"
python3 - "$work/times.json" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
qeb, tar = runs[0]["mean"], runs[1]["mean"]
print("ratio qeb / tar: %.2f (goal: 1.00 or less)" % (qeb / tar))
EOF
