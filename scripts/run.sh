#!/usr/bin/env bash
# Builds the release preset and starts the demonstration program on the
# address given (default ":8080").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release simple >&2
exec build/examples/simple/simple "${1-:8080}" "${@:2}"
