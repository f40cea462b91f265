#!/usr/bin/env bash
# Double buffering: creating a compressed archive (-cZ) into a slow sink, a
# pipe drained at a steady rate, with and without -D. The rate is set so
# that writing the archive takes about as long as reading and compressing
# the tree; with -D the wall time should approach the larger of the two
# instead of their sum. Prints the reading time, the writing time, both
# wall times and the ratio -D / normal buffering (0.5 is the ideal overlap).
# The sink (bench/slow_sink.cpp) takes small pieces from a one-page pipe, as
# a streaming drive takes data; `pv -L` is no good here, as it reads ahead
# into its own buffer and so overlaps the two by itself.
#   bench/dblbuf.sh [FILES] [LARGE_MIB]      (default 3000 16; needs `make` first)
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-3000}
mib=${2:-16}
for tool in g++; do
  command -v "$tool" >/dev/null || { echo "dblbuf.sh: $tool is missing" >&2; exit 2; }
done
qeb=$PWD/build/qeb
[ -x "$qeb" ] || { echo "dblbuf.sh: build/qeb is missing, run make first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qebdblbuf.XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -o "$work/create_tree" bench/create_tree.cpp
g++ -std=c++20 -O2 -Wall -Wextra -o "$work/slow_sink" bench/slow_sink.cpp
"$work/create_tree" "$work/tree" "$files" "$mib"
printf 'tree: %s files, %s\n' "$(find "$work/tree" -type f | wc -l)" "$(du -sh "$work/tree" | cut -f1)"

printf -- '- size=0 seek=0\n' > "$work/qebtab"
export QEBTAB=$work/qebtab QEBEXECLOG=$work/execlog QEBTMPDIR=$work QEBRAW=$work/qebraw
cd "$work"

# Wall time in seconds of a command.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

# One run into a pipe drained by the command; the time includes the drain.
into_pipe() {  # DRAIN-COMMAND QEB-OPTIONS...
  local drain_command=$1
  shift
  rm -f pipe
  mkfifo pipe
  $drain_command < pipe > /dev/null &
  local drain=$!
  "$qeb" "$@" -f pipe tree
  wait "$drain"
}

# Reading and compressing alone: into a pipe that takes everything at once.
"$qeb" -cZ -O -f out.qeb tree >/dev/null   # warms the page cache, gives the size
bytes=$(stat -c %s out.qeb)
rm -f out.qeb
read_s=$(seconds into_pipe cat -cZ -O)
rate=$(awk -v b="$bytes" -v t="$read_s" 'BEGIN { printf "%d", b / t }')
write_s=$(awk -v b="$bytes" -v r="$rate" 'BEGIN { printf "%.3f", b / r }')
into_slow_pipe() { into_pipe "$work/slow_sink $rate" "$@"; }
plain_s=$(seconds into_slow_pipe -cZ -O)
dbl_s=$(seconds into_slow_pipe -cZ -O -D)

awk -v r="$read_s" -v w="$write_s" -v p="$plain_s" -v d="$dbl_s" -v b="$bytes" -v rate="$rate" 'BEGIN {
  printf "archive %.1f MB, sink %.1f MB/s\n", b / 1048576, rate / 1048576
  printf "reading and compressing %.3f s, writing %.3f s: sum %.3f s, larger %.3f s\n", r, w, r + w, (r > w ? r : w)
  printf "normal buffering %.3f s, -D %.3f s, ratio -D / normal %.2f\n", p, d, d / p
}'
