#!/bin/sh
# Extraction: qeb -x against tar -xf of archives of the same tree, each
# restored into a fresh directory on the same disk. Prints both timings and
# the ratio qeb / tar.
#   bench/extract.sh [FILES] [KBYTES] [BIGMB]
#   (default 5000 files of 0 to 64 Kb and two files of 64 MiB; needs `make` first)
set -e
cd "$(dirname "$0")/.."
files=${1:-5000}
kbytes=${2:-64}
bigmb=${3:-64}
work=$(mktemp -d "${TMPDIR:-/tmp}/qebbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
qeb=$PWD/build/qeb

# A reproducible tree: files of varied sizes in directories of 100, and two
# large files.
python3 - "$work/tree" "$files" "$kbytes" "$bigmb" <<'EOF'
import os, random, sys
root, files, kbytes, bigmb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(42)
block = bytes(rng.getrandbits(8) for _ in range(65536))
for i in range(files):
    d = os.path.join(root, "d%d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    size = rng.randrange(kbytes * 1024 + 1)
    with open(os.path.join(d, "file_%d" % i), "wb") as f:
        f.write((block * (size // len(block) + 1))[:size])
for name in ("big1", "big2"):
    with open(os.path.join(root, name), "wb") as f:
        for _ in range(bigmb * 16):
            f.write(block)
EOF

export QEBTAB="$work/qebtab" QEBEXECLOG="" QEBTMPDIR="$work" QEBSMARTREST="$work/qebsmartrest"
: > "$QEBTAB"
printf 's *.so\ns *.so.*\n' > "$QEBSMARTREST"
(cd "$work" && "$qeb" -c -f "$work/archive.qeb" tree >/dev/null)
(cd "$work" && tar -cf archive.tar tree)
echo "archives: qeb $(wc -c < "$work/archive.qeb") bytes, tar $(wc -c < "$work/archive.tar") bytes"

# Each run restores into an empty directory; removing the last one is part
# of the preparation, not of the timing.
mkdir -p "$work/out"
hyperfine --warmup 2 --min-runs 8 --export-json "$work/times.json" \
  --prepare "rm -rf $work/out && mkdir $work/out" \
  "cd $work/out && $qeb -x -f $work/archive.qeb" \
  "cd $work/out && tar -xf $work/archive.tar"
python3 - "$work/times.json" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
qeb, tar = runs[0]["mean"], runs[1]["mean"]
print("ratio qeb / tar: %.2f (goal: 1.00 or less)" % (qeb / tar))
EOF
