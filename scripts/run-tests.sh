#!/usr/bin/env bash
# Runs CTest in a build directory (build/ unless given) with the remaining arguments.
# The tests run in a network namespace of their own with only a loopback interface, so
# that nothing they start (TDLib trying to reach Telegram among them) sends traffic
# anywhere but 127.0.0.1.
#   scripts/run-tests.sh [BUILD_DIR [CTEST_ARGS...]]
set -euo pipefail
cd "$(dirname "$0")/.."
cd "${1:-build}"
[ $# -gt 0 ] && shift
run_tests=(ctest --output-on-failure --timeout 900 -j2 "$@")
if unshare --net true 2>/dev/null; then
  unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run_tests[@]}"
else
  echo "note: cannot make a network namespace here; running the tests on the machine's network" >&2
  "${run_tests[@]}"
fi
