#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs, builds, runs every CTest test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 900 -j2 "$@"
