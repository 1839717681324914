#!/usr/bin/env bash
# Installs the Debian 12 packages velport needs to build, test and benchmark,
# when any is missing. Idempotent: with everything present it only checks.
#   scripts/setup.sh                 what the build needs
#   scripts/setup.sh --test-clients  and the independent clients that the
#                                    interop tests drive (scripts/test.sh)
set -euo pipefail

packages=(
  build-essential pkg-config cmake ninja-build git
  libboost1.81-dev libboost-context1.81-dev libssl-dev libnghttp2-dev libfmt-dev
  node-llhttp    # llhttp's C sources: the HTTP/1 request parser, compiled in
  zlib1g-dev libbrotli-dev libzstd-dev  # response compression
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev  # the metrics layer (velport/metrics), its core library only
  curl openssl ca-certificates
  brotli zstd gzip  # the command-line decoders the compression tests try
  systemd        # systemd-socket-activate for the activation tests
  nghttp2-client # h2load and nghttp for the HTTP/2 tests
  procps iproute2
  netbase        # /etc/services: service names as ports (localhost:http)
  clang libclang-rt-14-dev  # libFuzzer for the fuzz targets (fuzz/)
)

if [[ ${1-} == --test-clients ]]; then
  # Independent WebSocket clients: two libraries and a browser.
  packages+=(python3-websockets node-ws chromium)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
