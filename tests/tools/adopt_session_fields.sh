#!/usr/bin/env bash
# After validation the run reads and writes what it has adopted (the sizes
# in force, a typed label, the device list's state, ...) in the session
# record, never in run_options: this rewrites every run_opts.FIELD that has a
# session copy into session.NAME, word-bounded, over src, tests, bench and
# fuzz, except in validation itself (app/options.cpp, the catalog child's
# app/catalog.cpp) and its test (tests/app/options_test.cpp). The fields of
# run_context that the passes change (the archive name and id, the pass
# letter, the write count, the file-size limit) move to the session record
# wholesale: every run_ctx.FIELD of them, everywhere. Run it after
# tests/tools/rename_option_fields.sh. Idempotent: it can be run on any
# branch before a merge.
#
#   tests/tools/adopt_session_fields.sh [TREE]      (default: this worktree)
set -euo pipefail
tree=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$tree"

# option field, session field
pairs='
buffer_size buffer_size
buffer_size_given buffer_size_fixed
media_size media_size
media_size_known media_size_known
double_buffering double_buffering
device_count device_count
label_given label_given
label_text label_text
label_is_text label_is_text
confirm_each_file confirm_each_file
replace_after_asking replace_after_asking
quiet_volume_warnings quiet_volume_warnings
descend_named_directories descend_named_directories
flat_list flat_list
archive_directories archive_directories
compression_mode compression_mode
'
program=$(mktemp)
trap 'rm -f "$program"' EXIT
while read -r old new; do
  [ -n "$old" ] || continue
  printf 's/\\brun_opts\\.%s\\b/session.%s/g\n' "$old" "$new"
done <<<"$pairs" >"$program"
everywhere=$(mktemp)
trap 'rm -f "$program" "$everywhere"' EXIT
for field in archive_name archive_id write_count write_count_read pass_letter file_size_limit; do
  printf 's/\\brun_ctx\\.%s\\b/session.%s/g\n' "$field" "$field"
done >"$everywhere"

# A tree with nothing left to rewrite is not an error.
set +o pipefail
dirs=()
for d in src tests bench fuzz; do [ -d "$d" ] && dirs+=("$d"); done
grep -rlI --exclude=adopt_session_fields.sh --exclude=rename_option_fields.sh 'run_opts\.' "${dirs[@]}" |
  grep -vxE 'src/app/options\.cpp|src/app/catalog\.cpp|src/base/session\.cpp|tests/app/options_test\.cpp' |
  while IFS= read -r file; do
    sed -i -E -f "$program" "$file"
  done
grep -rlI --exclude=adopt_session_fields.sh --exclude=rename_option_fields.sh 'run_ctx\.' "${dirs[@]}" |
  while IFS= read -r file; do
    sed -i -E -f "$everywhere" "$file"
  done
