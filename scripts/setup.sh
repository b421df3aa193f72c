#!/usr/bin/env bash
# Installs everything tgate needs to build, run and test on a fresh Debian 12 machine:
# the Debian packages below and the pinned TDLib from npm. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev
  libpcre2-dev libqrencode-dev libspdlog-dev libfmt-dev libicu-dev libsqlite3-dev libssl-dev prometheus-cpp-dev libgtest-dev
  libpq-dev postgresql-15 postgresql-contrib
  dante-server tinyproxy nginx-light curl python3 iproute2 util-linux
  clang-14 libclang-rt-14-dev clang-format-14
  wrk
  zbar-tools chromium chromium-driver prometheus systemd fail2ban
  dpkg-dev lintian openssl mmdebstrap systemd-container debhelper python3-debian libsystemd-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with the machine's Node.js; Debian's own npm only when there is none.
command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Services from these packages are started by the tests themselves, never at install time.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
  rm -f /usr/sbin/policy-rc.d
fi

# node_modules/.tgate-lock is the lock file the last `npm ci` installed (npm's own copy
# differs from package-lock.json even when nothing changed).
if [ ! -f node_modules/@prebuilt-tdlib/linux-x64-glibc/package.json ] \
   || ! cmp -s package-lock.json node_modules/.tgate-lock 2>/dev/null; then
  npm ci --no-audit --no-fund </dev/null
  cp package-lock.json node_modules/.tgate-lock
fi
