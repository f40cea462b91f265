# Shared by bench/run.sh and bench/syscalls.sh (sourced, not run): the work
# directory, the tool check, the build, and the settings that keep qeb's
# files inside the work directory.
#
# Environment:
#   BENCH_DIR   work directory for data sets, archives and results
#               (default /var/tmp/qebbench: /tmp is often a small tmpfs)
#   JOBS        parallel jobs for the build (default: the processor count)

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${BENCH_DIR:-/var/tmp/qebbench}
qeb=$repo/build/qeb
bin=$work/bin

# Stop with a message on standard error.
die() {
  echo "$(basename "$0"): $*" >&2
  exit 2
}

# Every TOOL must be on the PATH; otherwise say which Debian packages bring
# them (make bench installs them).
need_tools() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  die "missing: ${missing[*]} (make bench installs them; or apt-get install hyperfine strace ncompress tar g++)"
}

# The work directory must exist and have room: NEEDED bytes, a rough
# estimate given by the caller. Names with blanks would break the command
# strings handed to hyperfine and strace, so they are refused.
prepare_work() {  # NEEDED-BYTES
  case $work in
    *[[:space:]]*) die "BENCH_DIR must not contain blanks: '$work'" ;;
    /*) ;;
    *) die "BENCH_DIR must be an absolute path: '$work'" ;;
  esac
  mkdir -p "$work" "$bin" || die "cannot make the work directory $work"
  local avail
  avail=$(df -P -B1 "$work" | awk 'NR == 2 { print $4 }')
  awk -v a="$avail" -v n="$1" -v w="$work" 'BEGIN {
    printf "work directory %s: %.1f GB free, about %.1f GB needed\n", w, a / 1e9, n / 1e9
  }'
  if [ "$avail" -lt "$1" ]; then
    die "not enough free space in $work; point BENCH_DIR at a larger file system or choose fewer BENCH_SETS"
  fi
}

# The release build of qeb (through make) and the helper programs, each
# rebuilt when its source is newer.
build_all() {
  make -C "$repo" qeb JOBS="${JOBS:-$(nproc)}" >/dev/null || die "make failed"
  [ -x "$qeb" ] || die "$qeb was not built"
  local helper
  for helper in create_tree peak_rss; do
    if [ ! -x "$bin/$helper" ] || [ "$repo/bench/$helper.cpp" -nt "$bin/$helper" ]; then
      g++ -std=c++20 -O2 -Wall -Wextra -o "$bin/$helper" "$repo/bench/$helper.cpp" || die "cannot build $helper"
    fi
  done
}

# qeb's own files all live in DIR: a device table for plain files and
# pipes, an empty pattern file and smart-restore file (so no warning about
# the missing system ones), the execution log and temporary files. Nothing
# is read from or written to the machine's /etc, /var/log or /usr/adm.
qeb_settings() {  # DIR
  local dir=$1
  mkdir -p "$dir/qebtmp"
  printf '# Benchmark archives are plain files and pipes: no capacity, no questions.\n-  size=0 seek=0\n' > "$dir/qebtab"
  : > "$dir/qebxpat"
  : > "$dir/qebsmartrest"
  : > "$dir/qebraw"
  export QEBTAB=$dir/qebtab QEBEXECLOG=$dir/execlog QEBTMPDIR=$dir/qebtmp QEBXPAT=$dir/qebxpat \
         QEBSMARTREST=$dir/qebsmartrest QEBRAW=$dir/qebraw QEBREMOVELOG=$dir/removelog \
         QEBCATDIR=$dir/qebtmp/
  unset QEBDEV
}

# GNU tar's version line, for the results.
tar_version() {
  tar --version | head -1
}
