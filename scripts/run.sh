#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${TESSARY_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target zelk-tessary
exec "$build/zelk-tessary" "$@"
