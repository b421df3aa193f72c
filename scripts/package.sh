#!/usr/bin/env bash
# Builds the Debian package build/tgate_VERSION_amd64.deb: installs what is missing,
# builds tgate, then CPack packs what the install rules (deploy/debian/package.cmake) name.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
cpack -G DEB --config CPackConfig.cmake
ls -1 "$PWD"/tgate_*.deb
