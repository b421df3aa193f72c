#!/usr/bin/env bash
# Builds the Debian package build/tgate_VERSION_amd64.deb and its debug symbols
# build/tgate-dbgsym_VERSION_amd64.ddeb: installs what is missing, builds tgate (with
# Debian's hardening flags, see CMakeLists.txt), then CPack packs what the install rules
# (deploy/debian/package.cmake) name.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
cpack -G DEB --config CPackConfig.cmake
ls -1 "$PWD"/tgate_*.deb "$PWD"/tgate-dbgsym_*.ddeb
