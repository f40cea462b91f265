#!/usr/bin/env bash
# The floors of src/ and what each may include (README.md, "Layout"). Reads
# the #include lines of every source and header below SRC and reports each
# one that reaches a floor its file may not use, and each file that lies in
# no floor folder. Exits 1 when there is one.
#
#   tests/check_layers.sh SRC [PENDING]
#
# PENDING, while the layers are being built, lists the breaks still allowed,
# one per line as this script prints them without the line number; a listed
# break that no longer occurs is reported too, so the list only shrinks.
set -u
src=${1:?usage: check_layers.sh SRC [PENDING]}
pending=${2:-}

# folder: the folders its files may include (its own among them).
declare -A may_use=(
  [base]="base"
  [config]="base config"
  [sys]="base sys"
  [format]="base config format"
  [codec]="base config codec"
  [select]="base config select"
  [device]="base config sys format codec select device"
  [create]="base config sys format codec select device create"
  [restore]="base config sys format codec select device restore"
  [app]="base config sys format codec select device create restore app"
)

found=()   # "file: what is wrong" for every break
lines=()   # the same with its line number, as shown
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  folder=${rel%%/*}
  if [ "$folder" = "$rel" ] || [ -z "${may_use[$folder]+x}" ]; then
    found+=("$rel: in no floor folder"); lines+=("$rel: in no floor folder")
    continue
  fi
  # Quoted includes only: <...> is the standard library or the system.
  while IFS=: read -r line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    used=${target%%/*}
    if [ "$used" = "$target" ] || [[ $target == *..* ]]; then
      what="include \"$target\" names no floor folder"
    elif [[ " ${may_use[$folder]} " != *" $used "* ]]; then
      what="$folder/ may not include $target"
    else
      continue
    fi
    found+=("$rel: $what"); lines+=("$rel:$line: $what")
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

declare -A allowed=()
if [ -n "$pending" ]; then
  while IFS= read -r entry; do
    [ -n "$entry" ] && [ "${entry:0:1}" != "#" ] && allowed[$entry]=1
  done < "$pending"
fi
broken=0
declare -A seen=()
for i in "${!found[@]}"; do
  seen[${found[$i]}]=1
  if [ -z "${allowed[${found[$i]}]+x}" ]; then
    echo "${lines[$i]}"
    broken=1
  fi
done
for entry in "${!allowed[@]}"; do
  if [ -z "${seen[$entry]+x}" ]; then
    echo "$pending: \"$entry\" no longer occurs: take it off the list"
    broken=1
  fi
done
if [ $broken = 0 ]; then
  echo "include rules hold (${#found[@]} pending)"
fi
exit $broken
