#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (preset "fuzz") and runs each for a
# while, or with "replay" runs each once over its seed and regression files
# (what CI does: a target that no longer builds or fails on them stops it).
# Usage: scripts/fuzz.sh [seconds-per-target | replay]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-14-dev
mode=${1:-60}
build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target kv_fuzzers
shopt -s nullglob
sources=(fuzz/*_fuzz.cpp)
replayed=0
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin")
  if [ "$mode" = replay ]; then
    seeds=(fuzz/corpus/"$name"/*)
    if ((${#seeds[@]} == 0)); then
      echo "$name: no seed files in fuzz/corpus/$name" >&2
      exit 1
    fi
    "$bin" "${seeds[@]}"
    replayed=$((replayed + 1))
    continue
  fi
  mkdir -p "build/fuzz-corpus/$name" "fuzz/corpus/$name"
  "$bin" -max_total_time="$mode" -artifact_prefix="fuzz/corpus/$name/crash-" \
    "build/fuzz-corpus/$name" "fuzz/corpus/$name"
done
if [ "$mode" = replay ] && ((replayed != ${#sources[@]})); then
  echo "replayed $replayed fuzz targets of ${#sources[@]}" >&2
  exit 1
fi
