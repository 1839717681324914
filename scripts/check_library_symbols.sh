#!/usr/bin/env bash
# The libraries link one way, as they are declared: every symbol of ours
# that a library's archive needs is defined in the archive itself or in the
# libraries it uses, directly or through them. A call into a library above
# (or beside) would still link in a whole program, since the linker finds
# it there; this says where it is. Prints each such symbol and fails when
# there is one.
#   scripts/check_library_symbols.sh BUILD_DIR
# BUILD_DIR/velport_libraries.txt has one line per library: name, archive,
# the libraries it uses.
set -euo pipefail
list=${1:?build dir}/velport_libraries.txt
declare -A archive uses
order=()
while read -r name file deps; do
  archive[$name]=$file
  uses[$name]=$deps
  order+=("$name")
done <"$list"

ours() { grep -E '7velport' || true; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for lib in "${order[@]}"; do
  nm -g --defined-only "${archive[$lib]}" 2>/dev/null | awk 'NF == 3 && $2 != "U" {print $3}' | ours | sort -u >"$tmp/$lib.def"
  nm -g --undefined-only "${archive[$lib]}" 2>/dev/null | awk '{print $NF}' | ours | sort -u >"$tmp/$lib.und"
done

closure() {  # the library and all it uses, one per line
  local seen=" $1 " queue=("$1") lib dep
  while ((${#queue[@]})); do
    lib=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$lib"
    for dep in ${uses[$lib]:-}; do
      [[ $seen == *" $dep "* ]] && continue
      seen+="$dep "
      queue+=("$dep")
    done
  done
}

bad=0
for lib in "${order[@]}"; do
  reach=$(closure "$lib")
  # shellcheck disable=SC2086
  (cd "$tmp" && cat $(sed 's/$/.def/' <<<"$reach")) | sort -u >"$tmp/reach.def"
  comm -23 "$tmp/$lib.und" "$tmp/reach.def" >"$tmp/missing"
  while read -r sym; do
    for other in "${order[@]}"; do
      if grep -qxF "$sym" "$tmp/$other.def"; then
        echo "$lib uses $(c++filt <<<"$sym") from $other"
        bad=1
        break
      fi
    done
  done <"$tmp/missing"
done
exit "$bad"
