#!/usr/bin/env bash
# What HTTP/2 clients that hold large header blocks open cost the server,
# over real TLS connections: bench/hello_server (HTTPS, no time limits) on
# SERVER_CORES, attacked by `h2_header_memory --connect` with each of CONNS
# (default "4 40") connections sending STREAMS (100: fewer than the 100
# refusals that end a connection) header blocks of FIELDS (30000) one-byte
# references, its window at 0. Prints the server's RSS before, with the
# connections open, and two seconds after they went.
#
# Settings (environment): CONNS, STREAMS, FIELDS, VALUE_LEN (1: the
# referenced field's value; past 15 bytes each copy is an allocation of its
# own), SERVER_CORES (0-3), CLIENT_CORES (8-13), BUILD_DIR (build),
# SKIP_BUILD=1.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

CONNS=${CONNS:-"4 40"}
STREAMS=${STREAMS:-100}
FIELDS=${FIELDS:-30000}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-8-13}

"$root_dir/scripts/setup.sh"
ensure_commands openssl:openssl curl:curl taskset:util-linux
build_release hello_server h2_header_memory
ATTACK=$BUILD_DIR/bench/h2_header_memory
make_cert "$WORK/tls"

for conns in $CONNS; do
  port=$(free_port)
  start_bg "$WORK/server.log" taskset -c "$SERVER_CORES" "$HELLO_SERVER" \
    --cert "$WORK/tls/cert.pem" --key "$WORK/tls/key.pem" "127.0.0.1:$port"
  server=$BG_PID
  wait_ready_tls "https://127.0.0.1:$port/" || { cat "$WORK/server.log" >&2; die "the server did not come up"; }
  # Every loop thread has served a connection before the first figure.
  for ((i = 0; i < 16; i++)); do curl -sk --http2 -o /dev/null "https://127.0.0.1:$port/"; done
  taskset -c "$CLIENT_CORES" "$ATTACK" --connect "$port" --pid "$server" "$conns" "$STREAMS" "$FIELDS"
  stop_pid "$server"
done
