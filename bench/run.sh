#!/usr/bin/env bash
# The speed goals of qeb against GNU tar, in one run. Builds the release
# qeb (make), makes the data sets, and for each operation of the goals
# table times qeb and tar on the same data with hyperfine, alternating
# (each round runs both, the order swapped every round, after one untimed
# warm-up round), and takes the medians. Peak memory of each qeb run is
# measured apart, with the peak_rss wrapper (getrusage of the child), with
# the QEBTHREADS in force and with QEBTHREADS=1. Prints the goals table with
# the ratios qeb / tar (below 1: qeb is faster) and a table of the times,
# and keeps both in $BENCH_DIR/results/.
#
# Data sets (made once under $BENCH_DIR/sets with fixed seeds, kept for
# later runs; the archives are made anew by each run):
#   mixed  10,000 files of 0-60 KB in 100 directories, and four 64 MiB files
#   small  100,000 files of 0-16 KB in 1,000 directories
#   share  a copy of /usr/share
#
# Environment:
#   BENCH_DIR    work directory (default /var/tmp/qebbench; free space is checked)
#   BENCH_SETS   data sets to run (default "mixed small share")
#   BENCH_OPS    operations to run (default "create pipe extract list diff
#                createZ createZ1 extractZ"; createZ1 is -cZ with QEBTHREADS=1)
#   BENCH_RUNS   timed rounds per operation (default 5; fewer is a quick look,
#                not a result against the goals)
#   BENCH_SCALE  divide the file counts and large-file sizes of mixed and
#                small by this, for a quick trial (default 1; share is not scaled)
#   BENCH_CLEAN  1: remove the data sets at the end (default: keep them)
#   QEBTHREADS   passed to qeb as it is; unset leaves qeb its default
#   JOBS         parallel jobs for the build
# Quick look: BENCH_SETS=small BENCH_RUNS=3 BENCH_SCALE=10 bench/run.sh
set -euo pipefail
. "$(dirname "$0")/common.sh"

sets=${BENCH_SETS:-mixed small share}
runs=${BENCH_RUNS:-5}
scale=${BENCH_SCALE:-1}
threads=${QEBTHREADS-}
if [ "$threads" = 1 ]; then
  ops=${BENCH_OPS:-create pipe extract list diff createZ extractZ}
else
  ops=${BENCH_OPS:-create pipe extract list diff createZ createZ1 extractZ}
fi
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "BENCH_RUNS must be a positive number"
[[ $scale =~ ^[1-9][0-9]*$ ]] || die "BENCH_SCALE must be a positive number"
for s in $sets; do
  case $s in mixed | small | share) ;; *) die "unknown data set '$s' (mixed, small, share)" ;; esac
done
for op in $ops; do
  case $op in
    create | pipe | extract | list | diff | createZ | createZ1 | extractZ) ;;
    *) die "unknown operation '$op' (create pipe extract list diff createZ createZ1 extractZ)" ;;
  esac
done
need_tools make cmake g++ hyperfine tar compress
tar --version | head -1 | grep -q 'GNU tar' || die "tar is not GNU tar"

suffix=
[ "$scale" = 1 ] || suffix=-1of$scale
mixed_files=$((10000 / scale))
large_mib=$((64 / scale > 0 ? 64 / scale : 1))
small_files=$((100000 / scale))
small_dirs=$((1000 / scale > 0 ? 1000 / scale : 1))

set_dir() { echo "$work/sets/$1$suffix"; }

# Rough size in bytes of a data set's tree on disk.
set_bytes() {
  case $1 in
    mixed) echo $((mixed_files * 34 * 1024 + 4 * large_mib * 1048576)) ;;
    small) echo $((small_files * 12 * 1024)) ;;
    share) du -s -B1 /usr/share 2>/dev/null | cut -f1 ;;
  esac
}

# Room for the trees still to be made, and for the archives and outputs of
# the largest set (two plain and two compressed archives, one created
# archive and one extracted tree at a time).
needed=0 largest=0
for s in $sets; do
  b=$(set_bytes "$s")
  [ -f "$(set_dir "$s")/ready" ] || needed=$((needed + b))
  [ "$b" -gt "$largest" ] && largest=$b
done
prepare_work $((needed + largest * 5))
build_all
qeb_settings "$work"
out=$work/out
results=$work/results
mkdir -p "$results"

# Make data set NAME unless an earlier run left it complete.
make_set() {
  local dir
  dir=$(set_dir "$1")
  [ -f "$dir/ready" ] && return 0
  echo "making data set $1 in $dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  case $1 in
    mixed) "$bin/create_tree" "$dir/tree" "$mixed_files" "$large_mib" 4 60 100 ;;
    small) "$bin/create_tree" "$dir/tree" "$small_files" 0 0 16 "$small_dirs" ;;
    share) cp -a /usr/share "$dir/tree" ;;
  esac
  printf '%s files, %s\n' "$(find "$dir/tree" -type f | wc -l)" "$(du -sh "$dir/tree" | cut -f1)" > "$dir/ready"
}

# Run a shell command that must succeed; on failure show its last messages.
must() {  # DESCRIPTION COMMAND-STRING
  if ! sh -c "$2" > "$work/must.out" 2>&1; then
    tail -5 "$work/must.out" >&2
    die "$1 failed: $2"
  fi
}

# Operation OP on the set in directory SD: sets ours, theirs and prepare
# (the untimed step before each run), and label, against and goal.
op_commands() {  # OP SD
  local sd=$2
  prepare=true
  case $1 in
    create)
      label="create to a file" against="tar -cf" goal=0.7
      ours="cd $sd && $qeb -c -B -O -f $out.qeb tree"
      theirs="cd $sd && tar -cf $out.tar tree"
      prepare="rm -f $out.qeb $out.tar && sync" ;;
    pipe)
      label="create to a pipe" against="tar -cf - \\| cat" goal=0.8
      ours="cd $sd && $qeb -c -B -f - tree | cat > /dev/null"
      theirs="cd $sd && tar -cf - tree | cat > /dev/null" ;;
    extract)
      label="extract" against="tar -xf" goal=0.8
      ours="cd $out && $qeb -x -B -f $sd/ar.qeb"
      theirs="cd $out && tar -xf $sd/ar.tar"
      prepare="rm -rf $out && mkdir $out && sync" ;;
    list)
      label="list" against="tar -tf" goal=0.9
      ours="$qeb -t -B -f $sd/ar.qeb"
      theirs="tar -tf $sd/ar.tar" ;;
    diff)
      label="differences" against="tar -df" goal=0.8
      ours="cd $sd && $qeb -d -B -f ar.qeb"
      theirs="cd $sd && tar -df ar.tar" ;;
    createZ | createZ1)
      label="create with -Z" against="tar -cZf" goal=0.25
      ours="cd $sd && $qeb -cZ -B -O -f $out.qeb tree"
      if [ "$1" = createZ1 ]; then
        label="create with -Z, QEBTHREADS=1" ours="cd $sd && env QEBTHREADS=1 $qeb -cZ -B -O -f $out.qeb tree"
      fi
      if [ "$1" = createZ1 ] || [ "$threads" = 1 ]; then
        goal=0.9
      fi
      theirs="cd $sd && tar -cZf $out.tar.Z tree"
      prepare="rm -f $out.qeb $out.tar.Z && sync" ;;
    extractZ)
      label="extract compressed" against="tar -xZf" goal=0.6
      ours="cd $out && $qeb -x -B -f $sd/arZ.qeb"
      theirs="cd $out && tar -xZf $sd/ar.tar.Z"
      prepare="rm -rf $out && mkdir $out && sync" ;;
  esac
}

# Median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Time OP on set S: one warm-up round, then BENCH_RUNS rounds of one qeb run
# and one tar run each, alternating which goes first; then the peak memory.
# Appends "SET OP QEB-S TAR-S QEB-CPU-S TAR-CPU-S PEAK-KB PEAK1-KB" to the
# raw results.
measure() {  # SET OP
  local sd round csv=$work/round.csv times=$work/times peak peak1
  sd=$(set_dir "$1")
  op_commands "$2" "$sd"
  printf '  %-30s' "$label"
  : > "$times"
  local pair
  for ((round = 0; round <= runs; round++)); do
    if ((round % 2)); then
      pair=(-n tar "$theirs" -n qeb "$ours")
    else
      pair=(-n qeb "$ours" -n tar "$theirs")
    fi
    hyperfine --runs 1 --style none --prepare "$prepare" --export-csv "$csv" "${pair[@]}" \
      > "$work/hyperfine.out" 2>&1 || { cat "$work/hyperfine.out" >&2; die "$1 $2: a command failed"; }
    if ((round > 0)); then
      awk -F, 'NR > 1 { print $1, $4, $5 + $6 }' "$csv" >> "$times"
    fi
  done
  # Peak memory, each from one more run of qeb alone.
  sh -c "$prepare"
  "$bin/peak_rss" "$work/peak" sh -c "$ours" > /dev/null 2> "$work/must.out" || { cat "$work/must.out" >&2; die "$1 $2: qeb failed"; }
  peak=$(cat "$work/peak")
  peak1=$peak
  if [ "$threads" != 1 ] && [ "$2" != createZ1 ]; then
    sh -c "$prepare"
    QEBTHREADS=1 "$bin/peak_rss" "$work/peak" sh -c "$ours" > /dev/null 2> "$work/must.out" || { cat "$work/must.out" >&2; die "$1 $2: qeb with QEBTHREADS=1 failed"; }
    peak1=$(cat "$work/peak")
  fi
  local q t qc tc
  q=$(awk '$1 == "qeb" { print $2 }' "$times" | median)
  t=$(awk '$1 == "tar" { print $2 }' "$times" | median)
  qc=$(awk '$1 == "qeb" { print $3 }' "$times" | median)
  tc=$(awk '$1 == "tar" { print $3 }' "$times" | median)
  echo "$1 $2 $q $t $qc $tc $peak $peak1" >> "$raw"
  awk -v q="$q" -v t="$t" -v p="$peak" 'BEGIN { printf "qeb %8.3f s   tar %8.3f s   ratio %5.2f   peak %6.1f MB\n", q, t, q / t, p / 1024 }'
}

# The archives that the chosen operations read, made by this build, and
# the check that both tools see the tree as archived.
make_archives() {  # SET
  local sd op plain= compressed= compare=
  sd=$(set_dir "$1")
  for op in $ops; do
    case $op in
      extract | list) plain=1 ;;
      diff) plain=1 compare=1 ;;
      extractZ) compressed=1 ;;
    esac
  done
  rm -f "$sd"/ar.qeb "$sd"/ar.tar "$sd"/arZ.qeb "$sd"/ar.tar.Z
  if [ -n "$plain" ]; then
    must "qeb -c" "cd $sd && $qeb -c -B -O -f ar.qeb tree"
    must "tar -cf" "cd $sd && tar -cf ar.tar tree"
  fi
  if [ -n "$compressed" ]; then
    must "qeb -cZ" "cd $sd && $qeb -cZ -B -O -f arZ.qeb tree"
    must "tar -cZf" "cd $sd && tar -cZf ar.tar.Z tree"
  fi
  if [ -n "$compare" ]; then
    must "qeb -d (the tree must match its archive)" "cd $sd && $qeb -d -B -f ar.qeb"
    must "tar -df (the tree must match its archive)" "cd $sd && tar -df ar.tar"
  fi
}

stamp=$(date '+%Y-%m-%d %H:%M')
raw=$results/$(date +%Y%m%d-%H%M%S).raw
: > "$raw"
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$repo" diff --quiet HEAD 2>/dev/null || commit="$commit (with changes)"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for s in $sets; do
  make_set "$s"
  echo "== $s: $(cat "$(set_dir "$s")/ready"), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  make_archives "$s"
  for op in $ops; do
    measure "$s" "$op"
  done
  rm -rf "$(set_dir "$s")"/ar.qeb "$(set_dir "$s")"/ar.tar "$(set_dir "$s")"/arZ.qeb "$(set_dir "$s")"/ar.tar.Z \
         "$out" "$out.qeb" "$out.tar" "$out.tar.Z"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The goals table: one ratio column per set, and whether every set meets
# the goal.
report() {
  local s op
  echo "qeb $commit against $(tar_version), $stamp, $(nproc) processors, QEBTHREADS=${threads:-default}"
  echo "$runs timed rounds per operation, alternating qeb and tar, medians; load average $load_before before, $load_after after"
  [ "$runs" -ge 5 ] || echo "(fewer than 5 rounds: a quick look, not a result against the goals)"
  for s in $sets; do
    echo "- $s$suffix: $(cat "$(set_dir "$s")/ready")"
  done
  echo
  local header="| operation | against | goal |" rule="|---|---|---|"
  for s in $sets; do header="$header $s |" rule="$rule---|"; done
  echo "$header goal met |"
  echo "$rule---|"
  for op in $ops; do
    op_commands "$op" /
    printf '| %s | %s | <= %s |' "$label" "$against" "$goal"
    awk -v op="$op" -v sets="$sets" -v goal="$goal" '
      $2 == op { ratio[$1] = $3 / $4 }
      END {
        n = split(sets, s, " "); met = "yes"
        for (i = 1; i <= n; i++) {
          if (s[i] in ratio) { printf " %.2f |", ratio[s[i]]; if (ratio[s[i]] > goal) met = "no" }
          else { printf " - |"; met = "-" }
        }
        printf " %s |\n", met
      }' "$raw"
  done
  # Peak memory: the largest of all qeb runs of each set.
  local column limit name
  for column in 7 8; do
    if [ "$column" = 7 ]; then
      limit=64 name="peak memory"
      [ "$threads" = 1 ] && limit=8 name="peak memory, QEBTHREADS=1"
    else
      [ "$threads" = 1 ] && continue
      limit=8 name="peak memory, QEBTHREADS=1"
    fi
    printf '| %s | | <= %s MB |' "$name" "$limit"
    # The -cZ run forced to one thread does not count for the threaded peak.
    awk -v c="$column" -v sets="$sets" -v limit="$limit" '
      !(c == 7 && $2 == "createZ1") && $c > peak[$1] { peak[$1] = $c }
      END {
        n = split(sets, s, " "); met = "yes"
        for (i = 1; i <= n; i++) {
          if (s[i] in peak) { printf " %.1f MB |", peak[s[i]] / 1024; if (peak[s[i]] > limit * 1024) met = "no" }
          else { printf " - |"; met = "-" }
        }
        printf " %s |\n", met
      }' "$raw"
  done
  echo
  echo "| set | operation | qeb s | tar s | ratio | qeb cpu s | tar cpu s | qeb peak MB | QEBTHREADS=1 peak MB |"
  echo "|---|---|---|---|---|---|---|---|---|"
  while read -r s op q t qc tc p p1; do
    op_commands "$op" /
    awk -v s="$s" -v l="$label" -v q="$q" -v t="$t" -v qc="$qc" -v tc="$tc" -v p="$p" -v p1="$p1" 'BEGIN {
      printf "| %s | %s | %.3f | %.3f | %.2f | %.3f | %.3f | %.1f | %.1f |\n", s, l, q, t, q / t, qc, tc, p / 1024, p1 / 1024
    }'
  done < "$raw"
}

echo
report | tee "${raw%.raw}.md"
echo
echo "results kept in ${raw%.raw}.md"
if [ "${BENCH_CLEAN:-0}" = 1 ]; then
  for s in $sets; do rm -rf "$(set_dir "$s")"; done
else
  echo "data sets kept in $work/sets ($(du -sh "$work/sets" | cut -f1)); BENCH_CLEAN=1 removes them"
fi
