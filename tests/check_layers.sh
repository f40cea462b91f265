#!/usr/bin/env bash
# The floors of src/ and what each may include (README.md, "Layout"). Reads
# the #include lines of every source and header below SRC and reports each
# one that reaches a floor its file may not use, and each file that lies in
# no floor folder. Exits 1 when there is one.
#
#   tests/check_layers.sh SRC
set -u
src=${1:?usage: check_layers.sh SRC}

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

broken=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  folder=${rel%%/*}
  if [ "$folder" = "$rel" ] || [ -z "${may_use[$folder]+x}" ]; then
    echo "$rel: in no floor folder"; broken=1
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
    echo "$rel:$line: $what"; broken=1
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ $broken = 0 ]; then
  echo "include rules hold"
fi
exit $broken
