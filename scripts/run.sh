#!/usr/bin/env bash
# Installs what is needed, builds an optimised tree and runs the main job:
# for now the message-frame benchmark, which prints our figures beside the baselines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVLON_TESTS=OFF >/dev/null
cmake --build "$build" --target kv_frame_bench
exec "$build/bench/kv_frame_bench" "$@"
