#!/usr/bin/env bash
# The folders of velport/http/internal include one another in one
# direction only, lower to higher:
#   log <- wire, encoding <- transport <- loop <- h1, h2, files, router, ws <- conn <- server
# (folders on one level include none of the others). Prints each include
# that goes the other way and fails when there is one.
#   scripts/check_internal_includes.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
dir=$root/velport/http/internal
declare -A level=([log]=0 [wire]=1 [encoding]=1 [transport]=2 [loop]=3 [h1]=4 [h2]=4 [files]=4 [router]=4 [ws]=4 [conn]=5 [server]=6)
bad=0
for d in "$dir"/*/; do
  from=$(basename "$d")
  [[ -n ${level[$from]:-} ]] || { echo "velport/http/internal/$from: a folder with no level here"; bad=1; continue; }
  while IFS=: read -r file line text; do
    to=$(sed -n 's|.*"velport/http/internal/\([a-z0-9_]*\)/.*|\1|p' <<<"$text")
    [[ -z $to || $to == "$from" ]] && continue
    if [[ -z ${level[$to]:-} ]] || ((level[$to] >= level[$from])); then
      echo "${file#"$root"/}:$line: $from includes $to"
      bad=1
    fi
  done < <(grep -Hn '#include "velport/http/internal/' "$d"* || true)
done
exit "$bad"
