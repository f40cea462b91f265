#!/usr/bin/env bash
# Give the fields of run_options (base/session.h) names that say what they
# are: one-letter fields such as run_opts.O become
# run_opts.skip_overwrite_protection and so on. Rewrites every use through
# run_opts. (and run_options::), word-bounded, over src, tests, bench and fuzz,
# and the declarations inside struct run_options. Idempotent: a tree already
# renamed is left as it is, so it can be run on any branch before a merge.
#
#   tests/tools/rename_option_fields.sh [TREE]      (default: this worktree)
set -euo pipefail
tree=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$tree"

# old new: every field whose name changes. -O keeps its sense: the field is
# true when the check is skipped.
pairs='
c create_mode
e estimate_mode
i inspect_mode
t list_mode
x extract_mode
d difference_level
g header_info_level
h help_level
a time_reset_level
A no_autoscan
B batch
C restore_as_invoking_user
D double_buffering
E keep_existing_files
F no_checksums
G archive_catalog
j countdown
l quiet_links
m one_file_system
O skip_overwrite_protection
p never_seek
R skip_remote_files
v verbosity
V summary_level
w confirm_each_file
X apply_pattern_file
Y y_count
Z compress_all
b_given buffer_size_given
b_arg buffer_size_text
f_count device_count
L_given label_given
L_arg label_text
n_given date_selection_given
n_arg date_selection_text
N_given code_width_given
N_arg code_width_text
o_given owner_selection_given
o_arg owner_selection_text
P_given walk_letters_given
P_arg walk_letters
Q_given special_letters_given
Q_arg special_letters
s_given media_size_given
s_arg media_size_text
S_given threshold_given
S_arg threshold_text
T_given translation_given
T_arg translation_file
u_given replace_letters_given
u_arg replace_letters
U_given depth_limit_given
U_arg depth_limit_text
lzw_bits code_width
compression compression_flags
select_date selection_date
date_on_or_before select_on_or_before
date_mtime select_by_mtime
date_ctime select_by_ctime
date_atime select_by_atime
date_description selection_kinds
owner_given owner_selected
owner_uid selected_owner
PA relative_paths
PE descend_named_directories
PF flat_list
PP archive_directories
ua replace_all
ub replace_block_devices
uc replace_char_devices
ud replace_directories
ul replace_symlinks
up replace_fifos
ur replace_regular_files
uq replace_after_asking
QD restore_raw_without_names
QH threshold_for_every_file
QL label_is_text
QR refuse_busy_programs
QS translate_link_targets
QT test_archive
QV quiet_volume_warnings
device_no_entry device_without_entry
files file_list
root_fs_only root_filesystem_only
'

# One sed program for every file: the uses, then the declarations (a field
# name followed by its initialiser or the end of its declaration, only
# between "struct run_options {" and its "};").
program=$(mktemp)
trap 'rm -f "$program"' EXIT
while read -r old new; do
  [ -n "$old" ] || continue
  printf 's/\\brun_opts\\.%s\\b/run_opts.%s/g\n' "$old" "$new"
  printf 's/\\brun_options::%s\\b/run_options::%s/g\n' "$old" "$new"
  printf '/^struct run_options \\{/,/^\\};/ s/\\b%s( =|;)/%s\\1/g\n' "$old" "$new"
done <<<"$pairs" >"$program"

dirs=()
for d in src tests bench fuzz; do [ -d "$d" ] && dirs+=("$d"); done
grep -rlIE --exclude=rename_option_fields.sh 'run_opts\.|run_options' "${dirs[@]}" | while IFS= read -r file; do
  sed -i -E -f "$program" "$file"
done
