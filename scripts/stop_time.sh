#!/usr/bin/env bash
# Prints how long the sample database server takes to end on SIGTERM while a
# query runs that would take minutes, right after 200 clients left, beside
# the time an idle server takes (target: under 3 s). Builds the optimised
# tree first. The first argument is the number of runs of each case (5).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kv_stop_bench tabulon
exec build/release/bench/kv_stop_bench "${1:-5}"
