#!/usr/bin/env bash
# Creation speed against GNU tar on the same reproducible tree (about 10000
# files of 0 to 60 KB and three of 64 MiB), writing to a file on the same
# disk: qeb -c against tar -cf, and qeb -cZ against tar -cZf, timed with
# hyperfine. Prints the mean times and the ratio qeb / tar (1.0 or below:
# qeb is as fast or faster), and the peak memory of each qeb run.
#   bench/create.sh [FILES] [LARGE_MIB]      (default 10000 64; needs `make` first)
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-10000}
mib=${2:-64}
for tool in g++ hyperfine tar compress; do
  command -v "$tool" >/dev/null || { echo "create.sh: $tool is missing" >&2; exit 2; }
done
qeb=$PWD/build/qeb
[ -x "$qeb" ] || { echo "create.sh: build/qeb is missing, run make first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qebcreate.XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -o "$work/create_tree" bench/create_tree.cpp
"$work/create_tree" "$work/tree" "$files" "$mib"
printf 'tree: %s files, %s\n' "$(find "$work/tree" -type f | wc -l)" "$(du -sh "$work/tree" | cut -f1)"

# A device table of our own; the archive is a plain file, no question is asked.
printf -- '- size=0 seek=0\n' > "$work/qebtab"
export QEBTAB=$work/qebtab QEBEXECLOG=$work/execlog QEBTMPDIR=$work QEBRAW=$work/qebraw
cd "$work"

# Mean time in seconds of each command in a hyperfine CSV export.
means() { awk -F, 'NR > 1 { print $2 }' "$1"; }

compare() {  # NAME QEB-COMMAND TAR-COMMAND
  hyperfine --style basic --warmup 1 --runs 5 --export-csv "$work/$1.csv" \
    --prepare "rm -f $work/out.qeb $work/out.tar $work/out.tar.Z" \
    -n "qeb $1" "$2" -n "tar $1" "$3"
  read -r ours theirs < <(means "$work/$1.csv" | paste -sd ' ')
  rm -f "$work/out.qeb"
  peak=$( { /usr/bin/time -f '%M' sh -c "$2" >/dev/null; } 2>&1 | tail -1)
  awk -v o="$ours" -v t="$theirs" -v n="$1" -v m="$peak" 'BEGIN {
    printf "%-8s qeb %.3f s, tar %.3f s, ratio %.2f, qeb peak memory %d KB\n", n, o, t, o / t, m
  }' >> "$work/summary"
}

compare "-c" "$qeb -c -O -f $work/out.qeb tree" "tar -cf $work/out.tar tree"
compare "-cZ" "$qeb -cZ -O -f $work/out.qeb tree" "tar -cZf $work/out.tar.Z tree"
cat "$work/summary"
