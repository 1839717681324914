#!/usr/bin/env bash
# Resident memory of the server during a large multipart upload: the
# server's VmRSS when idle (after a small upload), then its peak while
# `multipart_client` sends SIZE bytes in one file over loopback, made up as
# it is sent; the client checks the server's hash of the file it received.
# The peak is the kernel's high-water mark (VmHWM, reset through
# /proc/PID/clear_refs after the warm-up), which no sampling misses; VmRSS
# is sampled every SAMPLE_MS as well, for the figure while it runs. The target: with a 16 MiB memory limit the peak
# stays within 32 MiB of the idle figure.
#   form:   ParseMultipartForm, files past MEMORY_MIB in $WORK's spill
#           directory (unlinked), read back for the hash;
#   stream: MultipartReader, each part hashed as it streams in.
#
# Settings (environment): MODES ("form stream"), SIZE (1073741824),
# MEMORY_MIB (16), SAMPLE_MS (50), SERVER_CORES (0-3), CLIENT_CORES (8-9),
# BUILD_DIR (build), SKIP_BUILD=1.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

MODES=${MODES:-"form stream"}
SIZE=${SIZE:-1073741824}
MEMORY_MIB=${MEMORY_MIB:-16}
SAMPLE_MS=${SAMPLE_MS:-50}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-8-9}

build_release multipart_server multipart_client
SERVER=$BUILD_DIR/bench/multipart_server
CLIENT=$BUILD_DIR/bench/multipart_client
[[ -x $SERVER && -x $CLIENT ]] || die "build the bench targets first (multipart_server, multipart_client)"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

echo "machine: $(machine)"
echo "server on cores $SERVER_CORES, client on $CLIENT_CORES; upload of $SIZE bytes, memory limit $MEMORY_MIB MiB"

for mode in $MODES; do
  port=$(free_port)
  spill=$WORK/spill-$mode
  mkdir -p "$spill"
  case $mode in
    form) args=(form "$MEMORY_MIB" "$spill" "127.0.0.1:$port") ;;
    stream) args=(stream "127.0.0.1:$port") ;;
    *) die "unknown mode $mode (form, stream)" ;;
  esac
  start_bg "$WORK/server-$mode.log" taskset -c "$SERVER_CORES" "$SERVER" "${args[@]}"
  server=$BG_PID
  wait_ready "http://127.0.0.1:$port/" || { cat "$WORK/server-$mode.log" >&2; die "multipart_server did not start"; }
  # Warm up: one upload of 1 MiB, so that one-time costs (the loop, the
  # handler's stack) are in the idle figure.
  taskset -c "$CLIENT_CORES" "$CLIENT" "$port" 1048576 >/dev/null || die "$mode: the warm-up upload failed"
  sleep 0.5
  echo 5 >"/proc/$server/clear_refs" || die "cannot reset the peak RSS of $server"
  idle=$(rss_kib "$server")
  peak=$idle
  taskset -c "$CLIENT_CORES" "$CLIENT" "$port" "$SIZE" >"$WORK/client-$mode.out" 2>&1 &
  client=$!
  started_pids+=("$client")
  samples=0
  while kill -0 "$client" 2>/dev/null; do
    rss=$(rss_kib "$server")
    ((rss > peak)) && peak=$rss
    samples=$((samples + 1))
    sleep "$(awk -v ms="$SAMPLE_MS" 'BEGIN {print ms / 1000}')"
  done
  status=0
  wait "$client" || status=$?
  cat "$WORK/client-$mode.out"
  ((status == 0)) || die "$mode: the upload failed (status $status)"
  [[ -z $(ls -A "$spill") ]] || die "$mode: files left in the spill directory"
  hwm=$(hwm_kib "$server")
  awk -v m="$mode" -v i="$idle" -v p="$peak" -v h="$hwm" -v s="$samples" 'BEGIN {
    g = (h - i) / 1024
    printf "%-6s RSS idle %d KiB, peak %d KiB (VmHWM; sampled %d KiB, %d samples): +%.1f MiB, %s\n",
      m, i, h, p, s, g, g <= 32 ? "within 32 MiB" : "OVER 32 MiB" }'
  stop_pid "$server"
done
