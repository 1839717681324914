#!/usr/bin/env bash
# Certificate reload under load: a server under velport::Run with HTTPS
# (bench/reload_server), loaded by h2load as in load_h2.sh (long-lived
# connections, -D) and by a second h2load that keeps making new
# connections (-r, 10 requests each), while the certificate files are
# replaced and SIGHUP sent several times. Counts the failed requests of
# both, and after each SIGHUP checks with openssl s_client that a new
# connection gets the certificate just installed. Two self-signed
# certificates (made at run time) take turns.
#
# Settings (environment):
#   SERVER_CORES   cores to serve on                         (0-3)
#   CLIENT_CORES   cores for h2load                          (8-13)
#   CLIENT_THREADS h2load threads for the steady load        (4)
#   CONNS          steady connections                        (64)
#   STREAMS        concurrent streams per connection (-m)    (10)
#   CHURN_RATE     new connections a second                  (200)
#   DURATION       seconds of load                           (10)
#   HUPS           SIGHUPs spread over the run               (5)
#   CIPHER         the TLS 1.3 cipher h2load offers          (TLS_AES_128_GCM_SHA256)
#   BUILD_DIR      release build directory                   (build)
#   SKIP_BUILD=1   use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENT_THREADS=${CLIENT_THREADS:-4}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
CHURN_RATE=${CHURN_RATE:-200}
DURATION=${DURATION:-10}
HUPS=${HUPS:-5}
CIPHER=${CIPHER:-TLS_AES_128_GCM_SHA256}

"$root_dir/scripts/setup.sh"
ensure_commands h2load:nghttp2-client openssl:openssl curl:curl
build_release reload_server
RELOAD_SERVER=$BUILD_DIR/bench/reload_server
[[ -x $RELOAD_SERVER ]] || die "no $RELOAD_SERVER: build the bench targets first"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

make_cert "$WORK/a"
make_cert "$WORK/b"
mkdir -p "$WORK/served"
CERT=$WORK/served/cert.pem
KEY=$WORK/served/key.pem

fingerprint_of() { openssl x509 -in "$1" -noout -fingerprint -sha256 | cut -d= -f2; }
# The fingerprint of the certificate a new connection gets.
served_fingerprint() {
  openssl s_client -connect "127.0.0.1:$port" -servername localhost </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 | cut -d= -f2
}
# install DIR: the pair in DIR replaces the served one, each file by a
# rename, as a renewal tool writes them.
install_pair() {
  cp "$1/cert.pem" "$CERT.new" && mv "$CERT.new" "$CERT"
  cp "$1/key.pem" "$KEY.new" && mv "$KEY.new" "$KEY"
}
# h2load_failed OUTPUT: "total succeeded failed+errored+timeout"
h2load_counts() {
  sed -n 's/^requests: \([0-9]*\) total, .* \([0-9]*\) succeeded, \([0-9]*\) failed, \([0-9]*\) errored, \([0-9]*\) timeout.*/\1 \2 \3 \4 \5/p' <<<"$1" |
    awk '{print $1, $2, $3 + $4 + $5}'
}

install_pair "$WORK/a"
port=$(free_port)
start_bg "$WORK/server.log" taskset -c "$SERVER_CORES" "$RELOAD_SERVER" "$CERT" "$KEY" "127.0.0.1:$port"
pid=$BG_PID
wait_ready_tls "https://127.0.0.1:$port/" || { cat "$WORK/server.log" >&2; die "reload_server did not serve HTTPS"; }
[[ $(served_fingerprint) == "$(fingerprint_of "$WORK/a/cert.pem")" ]] || die "not serving the first certificate"

log "machine: $(machine)"
log "steady: $CONNS connections x $STREAMS streams for ${DURATION}s; churn: $CHURN_RATE new connections/s; $HUPS SIGHUPs"
url="https://127.0.0.1:$port/"
taskset -c "$CLIENT_CORES" h2load --tls13-ciphers="$CIPHER" -c"$CONNS" -m"$STREAMS" -t"$CLIENT_THREADS" \
  -D "$DURATION" "$url" >"$WORK/steady.out" 2>&1 &
steady=$!
churn_conns=$((CHURN_RATE * DURATION))
taskset -c "$CLIENT_CORES" h2load --tls13-ciphers="$CIPHER" -c"$churn_conns" -n$((churn_conns * 10)) -m1 -t2 \
  -r$((CHURN_RATE / 10 > 0 ? CHURN_RATE / 10 : 1)) --rate-period=100ms "$url" >"$WORK/churn.out" 2>&1 &
churn=$!

gap=$(awk -v d="$DURATION" -v n="$HUPS" 'BEGIN {printf "%.3f", d / (n + 1)}')
mismatches=0
for ((i = 1; i <= HUPS; i++)); do
  sleep "$gap"
  pair=$WORK/b
  ((i % 2 == 0)) && pair=$WORK/a
  install_pair "$pair"
  kill -HUP "$pid"
  want=$(fingerprint_of "$pair/cert.pem")
  # The reload is done once Run has logged it.
  for ((w = 0; w < 100; w++)); do
    (($(grep -c 'certificates reloaded' "$WORK/server.log" || true) >= i)) && break
    sleep 0.02
  done
  got=$(served_fingerprint)
  if [[ $got != "$want" ]]; then
    log "after SIGHUP $i a new connection got ${got:-no certificate}, not the one installed"
    mismatches=$((mismatches + 1))
  fi
done
wait "$steady" || log "steady h2load exited with $?"
wait "$churn" || log "churn h2load exited with $?"
kill -0 "$pid" 2>/dev/null || die "the server is gone: $(cat "$WORK/server.log")"
reloads=$(grep -c 'certificates reloaded' "$WORK/server.log" || true)
stop_pid "$pid"

read -r s_total s_ok s_failed <<<"$(h2load_counts "$(cat "$WORK/steady.out")")"
read -r c_total c_ok c_failed <<<"$(h2load_counts "$(cat "$WORK/churn.out")")"
[[ -n ${s_total:-} && -n ${c_total:-} ]] || die "could not read h2load's output: $(cat "$WORK/steady.out" "$WORK/churn.out")"
s_rps=$(awk '/^finished in/ {print $4}' "$WORK/steady.out")

echo
echo "machine: $(machine)"
echo "server: reload_server under Run on cores $SERVER_CORES; h2load on $CLIENT_CORES, TLS 1.3 $CIPHER"
printf '%-34s %10s %10s %8s\n' load requests succeeded failed
printf '%-34s %10s %10s %8s\n' "steady ($CONNS conns x $STREAMS, ${DURATION}s)" "$s_total" "$s_ok" "$s_failed"
printf '%-34s %10s %10s %8s\n' "churn ($CHURN_RATE new conns/s, 10 req)" "$c_total" "$c_ok" "$c_failed"
echo "steady throughput: ${s_rps%.*} req/s"
echo "SIGHUPs: $HUPS; reloads logged: $reloads; new connections with the wrong certificate after a SIGHUP: $mismatches"
[[ $s_failed == 0 && $c_failed == 0 && $reloads == "$HUPS" && $mismatches == 0 ]] || exit 1
