#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs, checks the C++ formatting, builds with
# compiler warnings as errors, runs every CTest test (scripts/run-tests.sh: in a network
# namespace with only loopback), then each fuzz target briefly, then the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-sanitized.sh).
# Arguments go to each CTest run (e.g. -R e2e.test_video).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-format.sh
TGATE_WERROR=ON bash scripts/build.sh
bash scripts/run-tests.sh build "$@"
# When every test passed (set -e stops otherwise): each fuzz target for a few seconds.
bash scripts/fuzz 5
bash scripts/test-sanitized.sh "$@"
