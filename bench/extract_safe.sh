#!/usr/bin/env bash
# Extraction speed of the descriptor-based restore: qeb -x before and after
# the change against tar -xf of the same contents, for a tree of 10,000
# small files and one of 100,000 files, each restored into a fresh
# directory on the same disk. Timed with hyperfine; prints the mean times
# and the ratios qeb / tar (about 1.0 before; the change must not raise it).
#   bench/extract_safe.sh [BASE_COMMIT]     (default ce698b4; needs `make` first)
# The qeb of BASE_COMMIT is built from that commit in a temporary folder,
# unless QEB_BEFORE names a binary already built from it.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-ce698b4}
for tool in hyperfine tar python3 cmake git; do
  command -v "$tool" >/dev/null || { echo "extract_safe.sh: $tool is missing" >&2; exit 2; }
done
after=$PWD/build/qeb
[ -x "$after" ] || { echo "extract_safe.sh: build/qeb is missing, run make first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qebsafe.XXXXXX")
trap 'rm -rf "$work"' EXIT
before=${QEB_BEFORE:-}
if [ -z "$before" ]; then
  mkdir "$work/base"
  git archive "$base" | tar -x -C "$work/base"
  cmake -S "$work/base" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/base/build" -j "$(nproc)" --target qeb >/dev/null
  before=$work/base/build/qeb
fi

# A device table of our own; the archive is a plain file, no question is asked.
printf -- '- size=0 seek=0\n' > "$work/qebtab"
printf 's *.so\ns *.so.*\n' > "$work/qebsmartrest"
export QEBTAB=$work/qebtab QEBEXECLOG= QEBTMPDIR=$work QEBSMARTREST=$work/qebsmartrest

# A reproducible tree of FILES files of 0 to KBYTES Kb, PER files to a
# directory, two levels deep.
make_tree() {  # DIR FILES PER KBYTES
  python3 - "$@" <<'EOF'
import os, random, sys
root, files, per, kbytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
block = bytes(rng.getrandbits(8) for _ in range(65536))
for i in range(files):
    d = os.path.join(root, "g%d" % (i // (per * 10)), "d%d" % (i // per))
    os.makedirs(d, exist_ok=True)
    size = rng.randrange(kbytes * 1024 + 1)
    with open(os.path.join(d, "file_%d" % i), "wb") as f:
        f.write((block * (size // len(block) + 1))[:size])
EOF
}

# Mean time in seconds of each command in a hyperfine CSV export.
means() { awk -F, 'NR > 1 { print $2 }' "$1"; }

measure() {  # NAME FILES PER KBYTES RUNS
  local name=$1
  make_tree "$work/$name" "$2" "$3" "$4"
  (cd "$work" && "$after" -c -f "$work/$name.qeb" "$name" >/dev/null)
  (cd "$work" && tar -cf "$work/$name.tar" "$name")
  rm -rf "${work:?}/$name"
  hyperfine --style basic --warmup 1 --runs "$5" --export-csv "$work/$name.csv" \
    --prepare "rm -rf $work/out && mkdir $work/out" \
    -n "qeb before" "cd $work/out && $before -x -f $work/$name.qeb" \
    -n "qeb after" "cd $work/out && $after -x -f $work/$name.qeb" \
    -n "tar" "cd $work/out && tar -xf $work/$name.tar"
  read -r old new tar < <(means "$work/$name.csv" | paste -sd ' ')
  awk -v o="$old" -v n="$new" -v t="$tar" -v f="$2" 'BEGIN {
    printf "%7d files: tar %.3f s; qeb before %.3f s (ratio %.2f), after %.3f s (ratio %.2f)\n",
           f, t, o, o / t, n, n / t
  }' >> "$work/summary"
  rm -rf "$work/out" "$work/$name.qeb" "$work/$name.tar"
}

measure small 10000 100 4 8
measure many 100000 1000 1 3
echo "extraction against tar -x (ratio qeb / tar):"
cat "$work/summary"
