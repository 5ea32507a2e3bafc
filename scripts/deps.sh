#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need.
# Runs apt-get only when something is missing, so repeated runs stay quick.
# Extra packages a script needs come as arguments (clang for the fuzzers,
# the PostgreSQL server and libpq for the tests).
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config zlib1g-dev libasio-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcrypt-dev libsqlite3-dev libpq-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
