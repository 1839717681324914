# shellcheck shell=bash
# Shared by the load, memory and cold-start scripts: tool installation, the
# build, nginx with a configuration equivalent to the demonstration program,
# and starting and stopping servers by PID. Source it; don't run it.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(cd "$bench_dir/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root_dir/build}
NGINX=${NGINX:-/usr/sbin/nginx}

log() { echo "bench: $*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }

# Installs nginx and wrk (and what the build needs) when missing.
# apt_install PACKAGE...: installs them (nothing when none is given), as
# root or through sudo.
apt_install() {
  [[ $# -eq 0 ]] && return 0
  log "installing $*"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || die "need root (or sudo) to install: $*"
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

ensure_tools() {
  "$root_dir/scripts/setup.sh"
  local missing=()
  [[ -x $NGINX ]] || missing+=(nginx-light)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v curl >/dev/null || missing+=(curl)
  command -v taskset >/dev/null || missing+=(util-linux)
  apt_install "${missing[@]}"
}

# Builds the release configuration (into $BUILD_DIR) with the given targets.
build_release() {
  if [[ ${SKIP_BUILD:-0} != 1 ]]; then
    cmake --preset release -B "$BUILD_DIR" >/dev/null
    cmake --build "$BUILD_DIR" --target "$@"
  fi
  SIMPLE=$BUILD_DIR/examples/simple/simple
  # shellcheck disable=SC2034  # used by the scripts that source this file
  LOADGEN=$BUILD_DIR/bench/loadgen
  # shellcheck disable=SC2034
  COLDSTART=$BUILD_DIR/bench/coldstart
}

# A private temporary directory, removed on exit together with every
# process started through start_bg.
WORK=$(mktemp -d -t velport-bench.XXXXXX)
started_pids=()
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_bg LOGFILE CMD...: starts CMD in the background and sets BG_PID.
start_bg() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  BG_PID=$!
  started_pids+=("$BG_PID")
}

# Stops a process this script started: SIGTERM, then SIGKILL after 5 s.
stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# stop_with_children PID: stop_pid for a server that forks helpers (h2o's
# key-signing process and crash handler), which end on their own once it
# is gone: waits for each (5 s at most), then kills those left, by PID and
# only while the PID still names the same program.
stop_with_children() {
  local pid=$1 child i n comms=() children=()
  for child in $(pgrep -P "$pid" || true); do
    children+=("$child")
    comms+=("$(cat "/proc/$child/comm" 2>/dev/null || true)")
  done
  stop_pid "$pid"
  for i in "${!children[@]}"; do
    child=${children[i]}
    for ((n = 0; n < 50; n++)); do
      kill -0 "$child" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -n ${comms[i]} && $(cat "/proc/$child/comm" 2>/dev/null || true) == "${comms[i]}" ]]; then
      kill -KILL "$child" 2>/dev/null || true
    fi
  done
}

# A TCP port on loopback with no listener right now, below the ephemeral
# range so that no client connection holds it.
free_port() {
  local port i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  die "no free port found"
}

# wait_ready URL [unix-socket]: waits (bounded, 10 s) for a 200 response.
wait_ready() {
  local url=$1 sock=${2:-} i args=(-s -o /dev/null -w '%{http_code}' --max-time 1)
  [[ -n $sock ]] && args+=(--unix-socket "$sock")
  for ((i = 0; i < 200; i++)); do
    [[ $(curl "${args[@]}" "$url" 2>/dev/null) == 200 ]] && return 0
    sleep 0.05
  done
  return 1
}

# cpu_mask CORES: a taskset list such as "8-11" or "0,2" as nginx writes
# a CPU mask, the last digit for CPU 0 ("111100000000").
cpu_mask() {
  local part cpu max=0 mask=""
  local -A set=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    for ((cpu = ${part%-*}; cpu <= ${part#*-}; cpu++)); do
      set[$cpu]=1
      ((cpu > max)) && max=$cpu
    done
  done
  for ((cpu = max; cpu >= 0; cpu--)); do mask+=${set[$cpu]:-0}; done
  echo "$mask"
}

# write_nginx_conf DIR WORKERS PORT SOCKET [CORES]: the demonstration
# program's behaviour in nginx terms, runnable without root. Each worker
# is bound to a core of its own among CORES (all the machine's when none
# are given): "worker_cpu_affinity auto" alone binds workers to CPU 0, 1,
# ... whatever taskset allowed, which puts them beside other work and not
# on the cores measured.
write_nginx_conf() {
  local dir=$1 workers=$2 port=$3 sock=$4 cores=${5:-} nofile
  nofile=$(ulimit -Hn)
  [[ $nofile == unlimited ]] && nofile=1048576
  mkdir -p "$dir"
  local listen="listen 127.0.0.1:$port;"
  [[ -n $sock ]] && listen+=" listen unix:$sock;"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $workers;
worker_cpu_affinity auto${cores:+ $(cpu_mask "$cores")};
worker_rlimit_nofile $nofile;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
  worker_connections 16384;
  use epoll;
}
http {
  access_log off;
  default_type text/plain;
  charset utf-8;
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    $listen
    location / {
      return 200 "hello\n";
    }
  }
}
EOF
}

# start_nginx CORES WORKERS PORT [SOCKET]: sets BG_PID.
start_nginx() {
  local cores=$1 workers=$2 port=$3 sock=${4:-} dir=$WORK/nginx-$3
  write_nginx_conf "$dir" "$workers" "$port" "$sock" "$cores"
  start_bg "$dir/stderr.log" taskset -c "$cores" "$NGINX" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
  wait_ready "http://127.0.0.1:$port/" || { cat "$dir/error.log" "$dir/stderr.log" >&2; die "nginx did not start"; }
}

# start_simple CORES ADDRESS CHECK_URL [SOCKET]: sets BG_PID.
start_simple() {
  local cores=$1 addr=$2 url=$3 sock=${4:-}
  start_bg "$WORK/simple.log" taskset -c "$cores" "$SIMPLE" "$addr"
  wait_ready "$url" "$sock" || { cat "$WORK/simple.log" >&2; die "the demonstration program did not serve on $addr"; }
}

# The number of CPUs in a taskset list such as "0-3,8".
count_cpus() {
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# Median of the numbers given as arguments: the middle one as given, or the
# mean of the two middle ones in plain decimals (awk's default "%.6g" would
# make 1234567.5 "1.23457e+06", which the tables then cut to "1").
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{a[NR] = $1} END {if (NR % 2) print a[(NR + 1) / 2]; else printf "%.15g\n", (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# The scripts keep each measurement's line ("rps p50 p99 ...") in the
# associative array `results`, one entry per figure, one line per round.

# record KEY LABEL LINE: keeps LINE under KEY and logs it with the load
# average, since other work on the machine distorts the figures.
record() {
  log "$2: $3 (load average $(cut -d' ' -f1 /proc/loadavg))"
  results["$1"]+="$3;"
}

# field_values KEY N: field N of every round's line under KEY, one a line.
field_values() {
  local rows row
  IFS=';' read -ra rows <<<"${results[$1]}"
  for row in "${rows[@]}"; do
    [[ -n $row ]] && awk -v f="$2" '{print $f}' <<<"$row"
  done
}

# med KEY N: the median over the rounds of field N.
med() {
  local vals
  mapfile -t vals < <(field_values "$1" "$2")
  median "${vals[@]}"
}

machine() {
  echo "$(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1), Linux $(uname -r)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# ensure_commands CMD:PACKAGE...: installs the Debian package of each
# command that is missing (h2load, openssl, systemd-socket-activate).
ensure_commands() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  apt_install "${missing[@]}"
}

# The hello server on the library (bench/hello_server.cc), once built.
# shellcheck disable=SC2034  # used by the scripts that source this file
HELLO_SERVER=$BUILD_DIR/bench/hello_server

# make_cert DIR: a self-signed P-256 certificate for 127.0.0.1 made now,
# as DIR/cert.pem and DIR/key.pem; no key is ever kept.
make_cert() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || die "openssl could not make a certificate"
}

# wait_ready_tls URL: as wait_ready, over HTTPS with the self-signed
# certificate (not verified) and HTTP/2 when offered.
wait_ready_tls() {
  local i
  for ((i = 0; i < 200; i++)); do
    [[ $(curl -sk --http2 -o /dev/null -w '%{http_code}' --max-time 1 "$1" 2>/dev/null) == 200 ]] && return 0
    sleep 0.05
  done
  return 1
}

# start_nginx_tls CORES WORKERS PORT CERT KEY: nginx as start_nginx sets it
# up, but listening with TLS and HTTP/2 (ALPN offers h2 and http/1.1);
# sets BG_PID. nginx 1.22 leaves TLS 1.3 off by default while the library
# offers 1.2 and 1.3, so the protocols are named to make both negotiate the
# same protocol and cipher.
start_nginx_tls() {
  local cores=$1 workers=$2 port=$3 cert=$4 key=$5
  start_nginx_edited "$cores" "$workers" "$port" "ssl http2;" \
    "s|^\( *\)listen 127.0.0.1:$port;|\1listen 127.0.0.1:$port ssl http2;\n\1ssl_protocols TLSv1.2 TLSv1.3;\n\1ssl_certificate $cert;\n\1ssl_certificate_key $key;|"
  wait_ready_tls "https://127.0.0.1:$port/" || { nginx_logs "$port"; die "nginx (TLS) did not start"; }
}

# start_nginx_edited CORES WORKERS PORT MARK SED: nginx with start_nginx's
# configuration edited by the sed script SED, which must leave MARK in it;
# sets BG_PID, does not wait for it to serve.
start_nginx_edited() {
  local cores=$1 workers=$2 port=$3 mark=$4 script=$5 dir=$WORK/nginx-$3
  write_nginx_conf "$dir" "$workers" "$port" "" "$cores"
  sed -i "$script" "$dir/nginx.conf"
  grep -qF "$mark" "$dir/nginx.conf" || die "could not edit $dir/nginx.conf to hold '$mark'"
  start_bg "$dir/stderr.log" taskset -c "$cores" "$NGINX" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
}

# nginx_logs PORT: what the nginx on PORT wrote, to standard error.
nginx_logs() { cat "$WORK/nginx-$1/error.log" "$WORK/nginx-$1/stderr.log" >&2; }

# start_nginx_h2c CORES WORKERS PORT: nginx as start_nginx sets it up, but
# speaking cleartext HTTP/2 with prior knowledge on its port (nginx then
# takes no HTTP/1.x there); sets BG_PID.
start_nginx_h2c() {
  local cores=$1 workers=$2 port=$3 i
  start_nginx_edited "$cores" "$workers" "$port" "$port http2;" \
    "s|^\( *\)listen 127.0.0.1:$port;|\1listen 127.0.0.1:$port http2;|"
  for ((i = 0; i < 100; i++)); do
    curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  nginx_logs "$port"
  die "nginx (h2c) did not start"
}

# start_h2o CORES THREADS PORT [CERT KEY]: h2o (Debian's 2.2) as a second
# peer, run from its own configuration in WORK on a loopback port: THREADS
# worker threads, the body "hello\n" from a file through its static file
# handler (text/plain; charset=utf-8, no ETag), no access log, nginx's
# connection limit and keep-alive time. With CERT and KEY it listens with
# TLS (1.2 and 1.3; ALPN offers h2 and http/1.1), otherwise in plain HTTP,
# where it also takes HTTP/2 with prior knowledge. OCSP stapling is off: it
# would start a helper that fetches. Sets BG_PID; waits until it serves.
start_h2o() {
  local cores=$1 threads=$2 port=$3 cert=${4:-} key=${5:-} dir=$WORK/h2o-$3 i
  mkdir -p "$dir"
  printf 'hello\n' >"$dir/hello.txt"
  {
    echo "num-threads: $threads"
    # Run as root, h2o drops to "nobody" unless told otherwise, who cannot
    # read this private directory.
    [[ $(id -u) -eq 0 ]] && echo "user: root"
    echo "pid-file: $dir/h2o.pid"
    echo "max-connections: 16384"
    echo "http1-request-timeout: 300"
    echo "http2-idle-timeout: 300"
    echo "listen:"
    echo "  host: 127.0.0.1"
    echo "  port: $port"
    if [[ -n $cert ]]; then
      echo "  ssl:"
      echo "    certificate-file: $cert"
      echo "    key-file: $key"
      echo "    minimum-version: TLSv1.2"
      echo "    ocsp-update-interval: 0"
    fi
    echo "hosts:"
    echo "  default:"
    echo "    paths:"
    echo "      /:"
    echo "        file.file: $dir/hello.txt"
    echo "        file.etag: OFF"
    echo "        file.mime.addtypes:"
    echo "          \"text/plain; charset=utf-8\": .txt"
  } >"$dir/h2o.conf"
  start_bg "$dir/stderr.log" taskset -c "$cores" h2o -c "$dir/h2o.conf"
  if [[ -n $cert ]]; then
    wait_ready_tls "https://127.0.0.1:$port/" && return 0
  else
    for ((i = 0; i < 100; i++)); do
      curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$port/" && return 0
      sleep 0.1
    done
  fi
  cat "$dir/stderr.log" >&2
  die "h2o did not start"
}

# note_other_h2o: logs any h2o running that this script did not start (the
# package's own service, say, when the system started it); it is left alone.
note_other_h2o() {
  local pids
  pids=$(pgrep -x h2o || true)
  [[ -z $pids ]] && return 0
  log "an h2o this script did not start is running (pids ${pids//$'\n'/ }), left alone; its listeners:"
  if command -v ss >/dev/null; then
    ss -ltnpH 2>/dev/null | grep '"h2o"' >&2 || log "  none found"
  else
    log "  (no ss to list them)"
  fi
}

# The request header block a desktop Chrome sends when it loads a page from
# a link on the same site over HTTP/1.1: 16 fields, about 930 bytes with
# the request line for 127.0.0.1:PORT, 200 of them a cookie. One list, so that every script
# (wrk in load.sh, h2load in instructions.sh) sends the same.
# browser_header_args HOST[:PORT] [h2load|h2]: sets BROWSER_HEADER_ARGS to
# "-H FIELD" arguments for that host: for wrk all of them (its own Host
# gives way to the one given); for h2load (HTTP/1.1) without Host, since
# h2load sends its own from the URL beside any given; for h2 (h2load over
# HTTP/2) without Connection too, which HTTP/2 forbids.
browser_header_args() {
  local host=$1 field
  local fields=(
    "Host: $host"
    "Connection: keep-alive"
    'sec-ch-ua: "Google Chrome";v="143", "Chromium";v="143", "Not A(Brand";v="24"'
    "sec-ch-ua-mobile: ?0"
    'sec-ch-ua-platform: "Windows"'
    "Upgrade-Insecure-Requests: 1"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 Safari/537.36"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"
    "Sec-Fetch-Site: same-origin"
    "Sec-Fetch-Mode: navigate"
    "Sec-Fetch-User: ?1"
    "Sec-Fetch-Dest: document"
    "Referer: http://$host/index.html"
    "Accept-Encoding: gzip, deflate, br, zstd"
    "Accept-Language: en-US,en;q=0.9,de;q=0.8"
    "Cookie: _ga=GA1.1.1938472615.1767312000; _ga_7Q2LX0M4KD=GS1.1.1767340800.3.1.1767341042.0.0.0; session=9f3c2a7e5b1d48c6a0e4f7b2c9d1e8a3; csrftoken=Xr4TqW9zLmN2bV7kP1sJ8dH3fG6cY0aE; theme=dark; lang=en"
  )
  BROWSER_HEADER_ARGS=()
  for field in "${fields[@]}"; do
    [[ -n ${2:-} && $field == Host:* ]] && continue
    [[ ${2:-} == h2 && $field == Connection:* ]] && continue
    BROWSER_HEADER_ARGS+=(-H "$field")
  done
}

# browser_request_bytes HOST[:PORT]: the size of "GET / HTTP/1.1" with the
# browser's header block, as it goes on the wire.
browser_request_bytes() {
  local n=16 i
  browser_header_args "$1"
  for ((i = 1; i < ${#BROWSER_HEADER_ARGS[@]}; i += 2)); do
    n=$((n + ${#BROWSER_HEADER_ARGS[i]} + 2))
  done
  echo $((n + 2))
}

# Latency as wrk prints it ("812.00us", "1.20ms", "2.01s") in milliseconds.
wrk_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# wrk_line CORES THREADS CONNS SECONDS URL: runs wrk pinned to CORES and
# prints "rps p50_ms p99_ms"; errors it reports go to the log.
wrk_line() {
  local out rps p50 p99 errs
  out=$(taskset -c "$1" wrk -t"$2" -c"$3" -d"${4}s" --latency "$5")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  [[ -n $errs ]] && log "wrk: $errs"
  [[ -n $rps && -n $p50 && -n $p99 ]] || return 0
  echo "$rps $(wrk_ms "$p50") $(wrk_ms "$p99")"
}

# rotate K WORD...: the words starting from the K-th (0-based, modulo
# their number), so that each round starts with another server and no one
# of them always runs first.
rotate() {
  local k=$1
  shift
  local words=("$@") n=$# i out=()
  for ((i = 0; i < n; i++)); do out+=("${words[(k + i) % n]}"); done
  echo "${out[*]}"
}

# wait_line FILE PID PATTERN: waits (two minutes at most) until FILE has a
# line matching PATTERN, or the process PID (that writes it) has ended;
# fails when the line never came.
wait_line() {
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q "$3" "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$3" "$1"
}
