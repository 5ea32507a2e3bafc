#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and starts the sample
# database server tabulon in the foreground, in run/ (its users file and
# temporary folder live there). Arguments go to tabulon, e.g. --port 9000.
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tabulon
mkdir -p run
cd run
exec ../build/release/samples/tabulon "$@"
