#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-14-dev
secs=${1:-60}
build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin")
  mkdir -p "build/fuzz-corpus/$name" "fuzz/corpus/$name"
  "$bin" -max_total_time="$secs" -artifact_prefix="fuzz/corpus/$name/crash-" \
    "build/fuzz-corpus/$name" "fuzz/corpus/$name"
done
