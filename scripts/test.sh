#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs, builds, runs every CTest test.
# The tests run in a network namespace of their own with only a loopback interface, so
# that nothing they start (TDLib trying to reach Telegram among them) sends traffic
# anywhere but 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
run_tests=(ctest --output-on-failure --timeout 900 -j2 "$@")
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run_tests[@]}"
fi
echo "note: cannot make a network namespace here; running the tests on the machine's network" >&2
exec "${run_tests[@]}"
