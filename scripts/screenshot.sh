#!/usr/bin/env bash
# Makes docs/postchange.png, the README's picture of the update client:
# Postchange against the sample database server, connected, with the orders
# in its grid, drawn by Qt's offscreen platform (no display needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh qt6-base-dev qt6-base-private-dev fonts-dejavu-core fonts-noto-cjk
cmake --preset asan >/dev/null
cmake --build --preset asan --target kv_gui_tests
mkdir -p docs
out="$(pwd)/docs/postchange.png"
rm -f "$out"
(cd build/asan/tests &&
  QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 KV_SCREENSHOT="$out" \
    ./kv_gui_tests --gtest_also_run_disabled_tests --gtest_filter=Postchange.DISABLED_Screenshot)
test -s "$out"
echo "wrote $out"
