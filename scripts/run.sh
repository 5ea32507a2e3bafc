#!/usr/bin/env bash
# Installs what is needed, builds an optimised tree and runs the main job:
# for now the message-frame benchmark, which prints our figures beside the baselines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kv_frame_bench
exec build/release/bench/kv_frame_bench "$@"
