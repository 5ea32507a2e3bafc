#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests (all, or those whose CTest
# label matches the first argument, e.g. "platform|core").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVLON_TSAN=ON -DKAVLON_BENCH=OFF \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build "$build"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${1:+-L "$1"}
