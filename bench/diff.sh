#!/usr/bin/env bash
# Speed of comparing an archive with the file system: qeb -d against GNU
# tar --compare on the same tree (a few large files and many small ones),
# each reading its own archive file, timed with hyperfine. Also times qeb -i,
# which reads every block without touching the file system. Prints the mean
# times and the ratio ours / tar (below 1: ours is faster).
#   bench/diff.sh [MIB]     (default 256)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-256}
for tool in hyperfine tar; do
  command -v "$tool" >/dev/null || { echo "diff.sh: $tool is missing" >&2; exit 2; }
done
[ -x build/qeb ] || make qeb >/dev/null
qeb=$PWD/build/qeb

work=$(mktemp -d "${TMPDIR:-/tmp}/diffbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/small"
for i in 1 2 3 4; do
  head -c $((mib * 1024 * 1024 / 5)) /dev/urandom > "$work/tree/big$i"
done
for i in $(seq 1 2000); do
  head -c $(( (i * 37) % 9000 + 1 )) /dev/urandom > "$work/tree/small/f$i"
done
printf -- '- size=0 seek=0\n' > "$work/qebtab"
export QEBTAB=$work/qebtab QEBEXECLOG= QEBTMPDIR=$work QEBXPAT=$work/none
cd "$work"
"$qeb" -c -B -f ar.qeb tree
tar -cf ar.tar tree
# Both comparisons must find the tree unchanged before their speed means anything.
"$qeb" -d -B -f ar.qeb >/dev/null || { echo "diff.sh: qeb -d found differences" >&2; exit 1; }
tar -df ar.tar >/dev/null || { echo "diff.sh: tar --compare found differences" >&2; exit 1; }

hyperfine --style basic --warmup 1 --runs 5 --export-csv "$work/d.csv" \
  -n "tar --compare" "tar -df ar.tar" \
  -n "qeb -d" "$qeb -d -B -f ar.qeb" \
  -n "qeb -i" "$qeb -i -B -f ar.qeb"
read -r tar_d qeb_d qeb_i < <(awk -F, 'NR > 1 { print $2 }' "$work/d.csv" | paste -sd ' ')
awk -v t="$tar_d" -v d="$qeb_d" -v i="$qeb_i" 'BEGIN {
  printf "compare: qeb -d %.3f s, tar --compare %.3f s, ratio %.2f\n", d, t, d / t
  printf "inspect: qeb -i %.3f s\n", i
}'
