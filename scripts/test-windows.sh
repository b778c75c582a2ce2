#!/usr/bin/env bash
# Cross-builds the agent and its Windows tests with mingw-w64 and runs them under Wine, then the
# Windows agent end to end against the Linux control plane. Called by scripts/test.sh, after the
# Linux build (whose tessary-devplane the end-to-end test uses).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-env.sh

configure_windows_build -DTESSARY_LINUX_BUILD="$PWD/${TESSARY_TEST_BUILD:-build-test}"
cmake --build "$windows_build" -j "$(nproc)"
start_wine
trap stop_wine EXIT
ctest --test-dir "$windows_build" --output-on-failure -j "$(nproc)"
