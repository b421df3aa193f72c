#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs, builds, runs every CTest test, then
# each fuzz target briefly.
# The tests run in a network namespace of their own with only a loopback interface, so
# that nothing they start (TDLib trying to reach Telegram among them) sends traffic
# anywhere but 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
run_tests=(ctest --output-on-failure --timeout 900 -j2 "$@")
if unshare --net true 2>/dev/null; then
  unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run_tests[@]}"
else
  echo "note: cannot make a network namespace here; running the tests on the machine's network" >&2
  "${run_tests[@]}"
fi
# When every test passed (set -e stops otherwise): each fuzz target for a few seconds.
cd ..
bash scripts/fuzz 5
