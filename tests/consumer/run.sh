#!/usr/bin/env bash
# Installs the velport build in BUILD_DIR into a fresh prefix and builds the
# consumer in this directory against it twice: as a CMake project through
# find_package, and through pkg-config with its Makefile; then runs both.
# Each build also makes the metrics consumer (velport::metrics,
# velport-metrics.pc).
#
#   run.sh BUILD_DIR [EXTRA_FLAGS]
#
# EXTRA_FLAGS go to the consumer's compile and link lines (the sanitizer
# flags of a sanitizer build, whose libraries need the runtime).
set -euo pipefail

build_dir=$1
extra_flags=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE_COMMAND:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/velport-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

step "install into a fresh prefix"
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

[[ -x $prefix/bin/velport-simple ]] || fail "bin/velport-simple, which the example units start, is not installed"
# Metrics cost a shared library at every start: only programs that use
# them may load it.
if readelf -d "$prefix/bin/velport-simple" | grep -q prometheus; then
  fail "velport-simple links prometheus-cpp, which it does not use"
fi

step "installed headers"
[[ -f $prefix/include/velport/velport.h ]] || fail "velport/velport.h is not installed"
leaked=$(cd "$prefix/include" && find velport -name '*_internal.h' -o -name 'env.h' -o -name 'sysd_env.h' \
  -o -name 'http1_*.h' -o -name 'h2_*.h' -o -name 'tls_*.h' -o -name 'date_*.h' -o -path '*/internal/*')
[[ -z $leaked ]] || fail "implementation headers installed: $leaked"
if grep -rlE '#include *[<"]((boost|openssl|nghttp2)/|llhttp\.h)' "$prefix/include/velport"; then
  fail "installed headers include a library that users need not have"
fi
# Each header on its own, against the installed tree only: one that
# includes a header that was not installed fails here.
cxx=${CXX:-c++}
for h in $(cd "$prefix/include" && find velport -name '*.h' | sort); do
  echo "#include <$h>" | "$cxx" -std=c++20 -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "$h does not compile on its own"
done

step "consumer through find_package"
cmake_flags=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release)
[[ -n $extra_flags ]] && cmake_flags+=(-DCMAKE_CXX_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags")
command -v ninja >/dev/null && cmake_flags+=(-G Ninja)
"$cmake" -S "$here" -B "$work/cmake-build" "${cmake_flags[@]}" >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
"$cmake" --build "$work/cmake-build" || fail "build through find_package"
"$work/cmake-build/consumer" || fail "the consumer built with CMake"
"$work/cmake-build/consumer_metrics" || fail "the metrics consumer built with CMake"
if readelf -d "$work/cmake-build/consumer" | grep -q prometheus; then
  fail "a consumer without metrics links prometheus-cpp"
fi

step "consumer through pkg-config"
pc=$(find "$prefix" -name velport.pc | head -n 1)
[[ -n $pc ]] || fail "velport.pc is not installed"
mkdir -p "$work/pc-build"
PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" \
  make -C "$work/pc-build" -f "$here/Makefile" CXXFLAGS="-O2 $extra_flags" LDFLAGS="$extra_flags" ||
  fail "build through pkg-config"
"$work/pc-build/consumer-pc" || fail "the consumer built with pkg-config"
"$work/pc-build/consumer-metrics-pc" || fail "the metrics consumer built with pkg-config"
echo "consumer: both builds ran"
