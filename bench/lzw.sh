#!/usr/bin/env bash
# Speed of our LZW coder and decoder against compress -c and compress -d -c
# (ncompress) on the same 64 MiB of mixed data, timed with hyperfine.
# Builds bench/lzwbench.cpp with g++ -O2 against the sources; prints the
# mean times and the ratio ours / theirs for each direction (below 1: ours
# is faster).
#   bench/lzw.sh [MIB]     (default 64)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-64}
for tool in g++ hyperfine compress; do
  command -v "$tool" >/dev/null || { echo "lzw.sh: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/lzwbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -Isrc -o "$work/lzwbench" bench/lzwbench.cpp src/codec/lzw.cpp

"$work/lzwbench" gen "$mib" > "$work/input"
compress -c < "$work/input" > "$work/input.Z"
"$work/lzwbench" c 16 < "$work/input" > "$work/ours.Z"
# Both outputs must be right before their speed means anything.
compress -d -c < "$work/ours.Z" | cmp -s - "$work/input" || { echo "lzw.sh: compress -d does not read our stream" >&2; exit 1; }
"$work/lzwbench" d < "$work/input.Z" | cmp -s - "$work/input" || { echo "lzw.sh: our decoder misreads compress output" >&2; exit 1; }
printf 'input %d MiB; compress -c: %d bytes, ours: %d bytes\n' "$mib" \
  "$(stat -c %s "$work/input.Z")" "$(stat -c %s "$work/ours.Z")"

# Mean time in seconds of each command in a hyperfine CSV export.
means() { awk -F, 'NR > 1 { print $2 }' "$1"; }

hyperfine --style basic --warmup 1 --runs 10 --export-csv "$work/c.csv" \
  -n "compress -c" "compress -c < $work/input > /dev/null" \
  -n "lzwbench c 16" "$work/lzwbench c 16 < $work/input > /dev/null"
hyperfine --style basic --warmup 1 --runs 10 --export-csv "$work/d.csv" \
  -n "compress -d -c" "compress -d -c < $work/input.Z > /dev/null" \
  -n "lzwbench d" "$work/lzwbench d < $work/input.Z > /dev/null"

read -r c_theirs c_ours < <(means "$work/c.csv" | paste -sd ' ')
read -r d_theirs d_ours < <(means "$work/d.csv" | paste -sd ' ')
awk -v ct="$c_theirs" -v co="$c_ours" -v dt="$d_theirs" -v do_="$d_ours" 'BEGIN {
  printf "compress:   ours %.3f s, compress -c %.3f s, ratio %.2f\n", co, ct, co / ct
  printf "decompress: ours %.3f s, compress -d -c %.3f s, ratio %.2f\n", do_, dt, do_ / dt
}'
