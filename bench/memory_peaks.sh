#!/bin/sh
# Peak memory of hostile answers, judged on a release build: the test build runs under
# sanitizers, whose quarantine and shadow memory make its peaks meaningless, so there the same
# tests only report them. Limits (growth of a process doing only that work): a 64 MiB error
# answer of the control plane and an 8 MiB search answer of empty results, under 64 MiB each;
# (JSON providers); a research run of 8 designs with 31 MB meshes, under 256 MiB.
# Usage: bench/memory_peaks.sh [build directory, default build-release]
set -eu
build=${1:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=ON > /dev/null
ninja -C "$build" -j2 core_tests discovery_tests research_tests
"$build/tests/core_tests" --gtest_filter='ApiJSON.AHugeErrorAnswerCostsLittleMemory'
"$build/tests/discovery_tests" --gtest_filter='SearchProviders.AnAnswerOfMillionsOfResultsCostsLittleMemory'
"$build/tests/research_tests" --gtest_filter='ProjectRun.DesignMeshesAreHeldOneAtATime'
