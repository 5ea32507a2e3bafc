#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (preset "asan"), and runs every test.
# The tests start throw-away PostgreSQL clusters and query them through libpq;
# the window programs' tests need Qt 6 and, for real windows, Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh postgresql libpq-dev libxml2-utils libreoffice-calc-nogui python3-uno python3-xlrd \
  qt6-base-dev qt6-base-private-dev xvfb xauth x11-utils xdotool fonts-dejavu-core fonts-noto-cjk
cmake --preset asan >/dev/null
cmake --build --preset asan
# Most tests wait on sockets and timers rather than compute: two per core
# keep the cores busy.
ctest --preset asan -j "$(( $(nproc) * 2 ))"
# The libFuzzer targets, built with clang and run once over their seed
# files, so that fuzzing cannot break unnoticed.
bash scripts/fuzz.sh replay
