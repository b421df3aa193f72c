#!/usr/bin/env bash
# Installs what is missing, then configures and builds tgate and the stand-in into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# TGATE_WERROR=ON (as scripts/test.sh sets it) makes compiler warnings errors; unset, the
# build keeps its earlier choice (off at first).
cmake -S . -B build -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  ${TGATE_WERROR:+-DTGATE_WERROR="$TGATE_WERROR"} >/dev/null
cmake --build build -j"$(nproc)"
