#!/usr/bin/env bash
# Builds with ThreadSanitizer (preset "tsan") and runs the tests (all, or those
# whose CTest label matches the first argument, e.g. "server" or "platform|core").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j "$(nproc)" ${1:+-L "$1"}
