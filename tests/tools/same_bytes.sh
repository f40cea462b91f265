#!/usr/bin/env bash
# Black-box check that two builds of qeb write the same archives, byte for
# byte, and print the same listings: -c -QT of one fixed tree, plain, with
# -Z, with -D, with -Z -D, in one volume and across several, -cd, a buffer size
# of its own, standard output; then -tv of each archive and -x of two. The
# execution log of every run is compared too, without its dates, process ids,
# elapsed times and rates, and with the program's path left out.
#
#   tests/tools/same_bytes.sh OLD_QEB NEW_QEB [WORKDIR]
#
# Exit status 0 when every archive and every output is identical.
set -euo pipefail
old=$(readlink -f "$1"); new=$(readlink -f "$2")
work=${3:-$(mktemp -d /tmp/qeb-same.XXXXXX)}
mkdir -p "$work"; cd "$work"
export QEB_TEST_FAST_SLEEP=1 QEBEXECLOG="$work/execlog" QEBTMPDIR="$work"
export QEBXPAT="$work/xpat" QEBSMARTREST="$work/smartrest" QEBRAW="$work/raw"
export QEBREMOVELOG="$work/removelog" QEBCATDIR="$work/cat/"
unset QEBDEV
: > xpat; : > smartrest; : > raw
# One table for every run: files as devices, overwrite protection off so
# that nothing depends on what a file held before.
export QEBTAB='#+ OVERWRITEPROTECT=NO
- size=0 seek=0
vol1|vol2|vol3|vol4|vol5|vol6|vol7|vol8 size=0
one.qeb size=0'

# The fixed tree, made once: the same inodes and times for both builds.
# Access times lie in the future, so reading never moves them (relatime).
if [ ! -d tree ]; then
  mkdir -p tree/d1/d2 tree/empty
  head -c 300000 /dev/urandom > tree/random.bin          # incompressible, several buffers
  awk 'BEGIN { for (i = 0; i < 55000; i++) print "a line of text that compresses well" }' > tree/d1/text.txt
  printf 'small\n' > tree/d1/small                      # data inside the header block
  : > tree/d1/zero                                      # empty file
  head -c 5000000 /dev/zero > tree/d1/d2/zeros           # long run of zeros
  dd if=/dev/zero of=tree/sparse bs=1 count=0 seek=3000000 2>/dev/null   # a hole
  printf 'x' | dd of=tree/sparse bs=1 seek=2999999 conv=notrunc 2>/dev/null
  ln tree/d1/small tree/d1/hardlink                     # a second name
  ln -s d1/text.txt tree/symlink                        # a symbolic link
  mkfifo tree/fifo
  for i in $(seq 1 40); do head -c $((i * 997)) /dev/urandom > tree/d1/d2/f$i; done
  long=$(printf 'n%.0s' $(seq 1 200)); printf 'long\n' > "tree/d1/$long"   # long name
  find tree -exec touch -h -m -d '2021-03-04 05:06:07' {} +
  find tree -exec touch -h -a -d '2037-01-01 00:00:00' {} +
fi

status=0
# masked_log BIN: the execution log on standard input without what differs
# between two runs of one command (date, time, process id, the new archive's
# id made of them, elapsed times, rates) and with the program's path BIN
# written as <qeb>. The lines of each process stay in their order; those of
# the double-buffering process, which interleave with the main process's as
# they come, follow the main process's (process ids grow).
masked_log() {
  sort -s -t'|' -k2,2n |
  sed -E -e 's#^[0-9]{8} [0-9:]{8}\|[0-9]+\|#<date>|<pid>|#' \
         -e "s#CMD = '$1#CMD = '<qeb>#" \
         -e 's#archive id = [0-9a-f]{12}#archive id = <id>#' \
         -e 's#[0-9]+:[0-9]{2}:[0-9]{2}, *[0-9]+ Kb/sec#<time>, <rate> Kb/sec#'
}
# run LABEL ARGS...: the same command with each build; archives and outputs
# kept under old/LABEL and new/LABEL.
run() {
  local label=$1; shift
  for side in old new; do
    local bin=${!side} out="$side/$label"
    rm -rf "$out" vol? one.qeb; mkdir -p "$out"
    export QEBEXECLOG="$work/$out.execlog"; rm -f "$QEBEXECLOG"
    # In the work directory, so that both builds see the same paths.
    "$bin" "$@" >"$out/stdout" 2>"$out/stderr" && echo 0 >"$out/status" || echo $? >"$out/status"
    # The listing of every archive the run made, volume by volume.
    for a in vol? one.qeb; do
      [ -e "$a" ] || continue
      "$bin" -tvB -f "$a" >"$out/$a.tv" 2>&1 || true
      mv "$a" "$out/"
    done
    masked_log "$bin" <"$QEBEXECLOG" >"$out/execlog"
  done
  # Throughput lines carry elapsed times and rates: not part of the comparison.
  sed -i -E 's#[0-9]+:[0-9]{2}:[0-9]{2}, *[0-9]+ Kb/sec#<time>, <rate> Kb/sec#' \
      old/"$label"/stdout new/"$label"/stdout
  # Hash everything both runs left, and compare.
  if diff <(cd old/"$label" && find . -type f -exec sha256sum {} + | sort -k2) \
          <(cd new/"$label" && find . -type f -exec sha256sum {} + | sort -k2) >/dev/null; then
    echo "same:      $label"
  else
    echo "DIFFERENT: $label"; status=1
    diff -r old/"$label" new/"$label" | head -20 || true
  fi
}

for z in "" "-Z"; do
  for d in "" "-D"; do
    opts="$z $d"; tag=plain${z}${d}
    # About seven volumes either way (the compressed archive is a ninth of the plain one).
    if [ -n "$z" ]; then size=100b; else size=1000b; fi
    # shellcheck disable=SC2086
    run "one$tag"   -c -QT -B $opts -vv -f one.qeb tree
    # shellcheck disable=SC2086
    run "multi$tag" -c -QT -B $opts -vv -s $size -f vol1 -f vol2 -f vol3 -f vol4 -f vol5 -f vol6 -f vol7 -f vol8 tree
  done
done
# Creation followed by the verifying pass, and a buffer size of its own.
run verify -c -QT -B -d -f one.qeb tree
run buffer -c -QT -B -Z -b 64k -f one.qeb tree
# An archive written to standard output.
run stream -c -QT -B -Z -f - tree
# Extraction of the same archive by each build gives the same tree.
for label in oneplain oneplain-Z; do
  for side in old new; do
    bin=${!side}
    rm -rf "restore-$side"; mkdir "restore-$side"
    export QEBEXECLOG="$work/$side/$label.x.execlog"; rm -f "$QEBEXECLOG"
    ( cd "restore-$side" && "$bin" -x -B -f "../new/$label/one.qeb" >../"$side/$label.x.out" 2>&1 ) || true
    masked_log "$bin" <"$QEBEXECLOG" >>"$side/$label.x.out"
    ( cd "restore-$side" && find tree -printf '%p %y %m %n %s %T@ %l\n' | sort &&
      find tree -type f -exec sha256sum {} + | sort -k2 ) >"$side/$label.x.tree"
  done
  if cmp -s "old/$label.x.tree" "new/$label.x.tree" && cmp -s "old/$label.x.out" "new/$label.x.out"; then
    echo "same:      restore of $label"
  else
    echo "DIFFERENT: restore of $label"; status=1
  fi
done
# Every run must have ended cleanly, or the comparison proves little.
for f in old/*/status; do
  [ "$(cat "$f")" = 0 ] || { echo "run failed: $f: $(tail -1 "${f%status}stderr")"; status=1; }
done
exit $status
