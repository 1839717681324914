#!/usr/bin/env bash
# Cold start: from the exec of the demonstration program to its first 200
# response, median of RUNS starts; nginx and spawning /bin/true alongside
# for reference.
#
# Settings (environment): RUNS (20), SERVER_CORES (0-3), CLIENT_CORES
# (8-13, where the measuring helper runs), SERVERS ("velport nginx"),
# BUILD_DIR (build), SKIP_BUILD=1.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

RUNS=${RUNS:-20}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-8-13}
SERVERS=${SERVERS:-"velport nginx"}

ensure_tools
build_release simple coldstart

result() { sed -n 's/^RESULT median_ms=\([^ ]*\) min_ms=\([^ ]*\) max_ms=\([^ ]*\).*/median \1 ms (min \2, max \3)/p'; }

echo "machine: $(machine)"
echo "exec to first 200 response, $RUNS starts, servers on cores $SERVER_CORES"

measure=(taskset -c "$CLIENT_CORES" "$COLDSTART" --cpus "$SERVER_CORES" -n "$RUNS")
for server in $SERVERS; do
  port=$(free_port)
  if [[ $server == velport ]]; then
    echo "velport  $("${measure[@]}" "127.0.0.1:$port" -- "$SIMPLE" "127.0.0.1:$port" | result)"
  else
    write_nginx_conf "$WORK/nginx-$port" "$(count_cpus "$SERVER_CORES")" "$port" "" "$SERVER_CORES"
    echo "nginx    $("${measure[@]}" "127.0.0.1:$port" -- \
      "$NGINX" -p "$WORK/nginx-$port" -e "$WORK/nginx-$port/error.log" -c "$WORK/nginx-$port/nginx.conf" | result)"
  fi
done
echo "spawn    $("${measure[@]}" --spawn-only -- /bin/true | result) (/bin/true, for reference)"
