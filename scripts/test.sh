#!/usr/bin/env bash
# Builds a preset (default: release) and runs the whole test suite on it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
scripts/setup.sh --test-clients
scripts/build.sh "$preset"
ctest --preset "$preset"
