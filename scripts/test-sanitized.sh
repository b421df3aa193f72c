#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/: tgate, the stand-in it loads, the unit tests and every binary the tests
# start. A memory error, undefined behaviour or a leak in any of them fails the run; the
# reports stay in build-asan/sanitizer-reports/. scripts/test.sh runs this after the
# normal run. Warnings stay warnings here (the sanitizers make GCC's flow analysis give
# false alarms); the normal build treats them as errors.
#   scripts/test-sanitized.sh [CTEST_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTGATE_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
bash scripts/run-tests.sh build-asan "$@"
