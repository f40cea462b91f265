#!/usr/bin/env bash
# System calls per file, qeb against GNU tar, counted with strace -c -f on
# a tree of 1,000 files (0-16 KB, in 10 directories) for creation to a file,
# extraction, listing and differences. Each count is also taken on the same
# 10 directories without files, so the calls of start-up and of the
# directories can be told from those that every file costs. Prints the
# calls per file (all calls / files, and less the empty tree), the goals,
# and for each operation the calls per file of each system call.
#
# Environment: BENCH_DIR (work directory, default /var/tmp/qebbench),
# SYSCALL_FILES (default 1000), QEBTHREADS (passed to qeb as it is), JOBS.
set -euo pipefail
. "$(dirname "$0")/common.sh"

files=${SYSCALL_FILES:-1000}
[[ $files =~ ^[1-9][0-9]*$ ]] || die "SYSCALL_FILES must be a positive number"
need_tools make cmake g++ strace tar
tar --version | head -1 | grep -q 'GNU tar' || die "tar is not GNU tar"
prepare_work $((files * 40 * 1024 + 50 * 1048576))
build_all
dir=$work/syscalls
rm -rf "$dir"
mkdir -p "$dir"
qeb_settings "$dir"

# The full tree and the empty one, each with both archives.
for tree in full empty; do
  count=$files
  [ "$tree" = empty ] && count=0
  mkdir -p "$dir/$tree"
  "$bin/create_tree" "$dir/$tree/tree" "$count" 0 0 16 10
  (cd "$dir/$tree" && "$qeb" -c -B -O -f ar.qeb tree >/dev/null && tar -cf ar.tar tree) ||
    die "cannot make the archives of the $tree tree"
  (cd "$dir/$tree" && "$qeb" -d -B -f ar.qeb >/dev/null && tar -df ar.tar) ||
    die "the $tree tree does not match its archives"
done

# Count the calls of one command run in directory CWD: strace's summary
# goes to OUTPUT, and the total is printed. PREPARE runs first, outside
# strace. The command is a plain command (no shell), so only its own calls
# are counted.
count_calls() {  # OUTPUT PREPARE CWD COMMAND
  sh -c "$2"
  # shellcheck disable=SC2086  # the command is split into its words on purpose
  (cd "$3" && strace -c -f -o "$1" $4) > /dev/null 2> "$dir/strace.err" ||
    { cat "$dir/strace.err" >&2; die "failed under strace: $4"; }
  awk '$NF == "total" { print $4 }' "$1"
}

# Operation OP of TOOL on tree T: sets command, cwd and prepare.
commands() {  # OP TOOL T
  local t=$dir/$3
  prepare=true cwd=$t
  case $1 in extract) prepare="rm -rf $t/out && mkdir $t/out" cwd=$t/out ;; esac
  case $1-$2 in
    create-qeb) command="$qeb -c -B -O -f $t/out.qeb tree" prepare="rm -f $t/out.qeb" ;;
    create-tar) command="tar -cf $t/out.tar tree" prepare="rm -f $t/out.tar" ;;
    extract-qeb) command="$qeb -x -B -f $t/ar.qeb" ;;
    extract-tar) command="tar -xf $t/ar.tar" ;;
    list-qeb) command="$qeb -t -B -f $t/ar.qeb" ;;
    list-tar) command="tar -tf $t/ar.tar" ;;
    diff-qeb) command="$qeb -d -B -f ar.qeb" ;;
    diff-tar) command="tar -df ar.tar" ;;
  esac
}

ops="create extract list diff"
table=$dir/table
: > "$table"
for op in $ops; do
  for tool in qeb tar; do
    for tree in full empty; do
      commands "$op" "$tool" "$tree"
      n=$(count_calls "$dir/$op-$tool-$tree.txt" "$prepare" "$cwd" "$command")
      echo "$op $tool $tree $n" >> "$table"
    done
  done
done

echo
echo "qeb $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown) against $(tar_version), $(date '+%Y-%m-%d %H:%M'), QEBTHREADS=${QEBTHREADS:-default}"
echo "system calls per file, strace -c -f, $files files of 0-16 KB in 10 directories"
echo
echo "| operation | qeb per file | tar per file | goal | goal met | qeb less start-up | tar less start-up |"
echo "|---|---|---|---|---|---|---|"
awk -v files="$files" '
  { n[$1 " " $2 " " $3] = $4 }
  END {
    split("create extract list diff", op, " ")
    split("create|extract|list|differences", name, "|")
    for (i = 1; i <= 4; i++) {
      q = n[op[i] " qeb full"] / files; t = n[op[i] " tar full"] / files
      qm = (n[op[i] " qeb full"] - n[op[i] " qeb empty"]) / files
      tm = (n[op[i] " tar full"] - n[op[i] " tar empty"]) / files
      if (op[i] == "diff") { goal = "<= 6"; met = q <= 6 ? "yes" : "no" }
      else if (op[i] == "list") { goal = "-"; met = "-" }
      else { goal = "<= tar"; met = q <= t ? "yes" : "no" }
      printf "| %s | %.2f | %.2f | %s | %s | %.2f | %.2f |\n", name[i], q, t, goal, met, qm, tm
    }
  }' "$table"

# Per system call, calls per file less the empty tree, for each operation.
for op in $ops; do
  echo
  echo "$op: calls per file by system call (less the empty tree; 0.05 or more)"
  printf '  %-18s %8s %8s\n' "call" "qeb" "tar"
  awk -v files="$files" '
    FNR == 1 { part = FILENAME; sub(/.*\//, "", part); sub(/\.txt$/, "", part); split(part, p, "-") }
    $NF != "total" && $4 ~ /^[0-9]+$/ {
      sign = p[3] == "full" ? 1 : -1
      calls[$NF] += 0; per[p[2] " " $NF] += sign * $4
    }
    END {
      for (c in calls) {
        q = per["qeb " c] / files; t = per["tar " c] / files
        if (q >= 0.05 || t >= 0.05) printf "  %-18s %8.2f %8.2f\n", c, q, t
      }
    }' "$dir/$op-qeb-full.txt" "$dir/$op-qeb-empty.txt" "$dir/$op-tar-full.txt" "$dir/$op-tar-empty.txt" |
    sort -k2,2gr
done
