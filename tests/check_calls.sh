#!/usr/bin/env bash
# No function of a floor uses one defined on a floor it may not use: reads the
# symbol tables of the library's object files (nm) and reports every symbol a
# file takes from a floor outside its own list. Catches what the include check
# cannot: a declaration written into a file by hand.
#
#   tests/check_calls.sh OBJECT...     (the objects of the qebcore library)
set -u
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
# CTest hands $<TARGET_OBJECTS:...> over as one ";"-separated argument.
objects=()
for a in "$@"; do IFS=';' read -r -a parts <<<"$a"; objects+=("${parts[@]}"); done
set -- "${objects[@]}"
# The floor of an object: the folder below src/ of its source.
floor_of() { local p=${1##*/src/}; echo "${p%%/*}"; }

declare -A defined_in=()
for obj in "$@"; do
  f=$(floor_of "$obj")
  # Strong definitions only: inline functions and templates (W, V, u) are
  # defined wherever they are used.
  while read -r sym; do defined_in[$sym]="$f ${obj##*/src/}"; done \
    < <(nm --defined-only "$obj" | awk '$2 ~ /^[TDBR]$/ {print $3}')
done
broken=0
for obj in "$@"; do
  f=$(floor_of "$obj")
  while read -r sym; do
    where=${defined_in[$sym]-}
    [ -n "$where" ] || continue              # the standard library or the system
    to=${where%% *}
    if [[ " ${may_use[$f]-} " != *" $to "* ]]; then
      echo "${obj##*/src/}: uses $(c++filt "$sym") from ${where#* }"
      broken=1
    fi
  done < <(nm --undefined-only "$obj" | awk '{print $2}')
done
[ $broken = 0 ] && echo "no call goes up: $# objects"
exit $broken
