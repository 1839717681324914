#!/usr/bin/env bash
# A short, bounded fuzz run of every target, for CI: configures and builds
# the "fuzz" preset, then runs each target for SECONDS (default 40) from the
# committed seeds, in parallel. Fails when a target finds a crash, a leak or
# a broken property; the reproducer is left in the artefact directory.
#   fuzz/run.sh [seconds]
# Environment: BUILD_DIR (default build-fuzz), JOBS (build jobs, default 6),
# ARTIFACTS (default $BUILD_DIR/fuzz-artifacts).
set -euo pipefail

secs=${1:-40}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-6}
artifacts=${ARTIFACTS:-$build/fuzz-artifacts}
targets=(fuzz_address fuzz_values fuzz_http1 fuzz_h1_codec fuzz_h2 fuzz_proxy_header fuzz_multipart fuzz_ws_codec)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pids=()
for t in "${targets[@]}"; do
  seeds=$root/fuzz/corpus/${t#fuzz_}
  mkdir -p "$work/$t"
  # The grown corpus goes to a scratch directory; the committed seeds stay.
  "$build/fuzz/$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$work/$t" "$seeds" >"$work/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'number_of_executed_units: [0-9]*' "$work/$t.log" | awk '{print $2}')
    echo "fuzz: $t ok, ${runs:-?} executions in ${secs}s"
  else
    status=1
    echo "fuzz: $t FAILED; log follows, reproducer in $artifacts" >&2
    tail -n 60 "$work/$t.log" >&2
  fi
done
exit $status
