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
ensure_tools() {
  "$root_dir/scripts/setup.sh"
  local missing=()
  [[ -x $NGINX ]] || missing+=(nginx-light)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v curl >/dev/null || missing+=(curl)
  command -v taskset >/dev/null || missing+=(util-linux)
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "installing ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || die "need root (or sudo) to install: ${missing[*]}"
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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

# write_nginx_conf DIR WORKERS PORT SOCKET: the demonstration program's
# behaviour in nginx terms, runnable without root.
write_nginx_conf() {
  local dir=$1 workers=$2 port=$3 sock=$4 nofile
  nofile=$(ulimit -Hn)
  [[ $nofile == unlimited ]] && nofile=1048576
  mkdir -p "$dir"
  local listen="listen 127.0.0.1:$port;"
  [[ -n $sock ]] && listen+=" listen unix:$sock;"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $workers;
worker_cpu_affinity auto;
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
  write_nginx_conf "$dir" "$workers" "$port" "$sock"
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

# Median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

machine() {
  echo "$(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1), Linux $(uname -r)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
