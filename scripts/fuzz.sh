#!/usr/bin/env bash
# Builds the fuzz harnesses of tests/fuzz with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for the given number of seconds
# (default 60), two at a time. Each run starts from the harness's seed corpus plus what earlier
# runs kept in build-fuzz/corpus/<name>; a finding is written to build-fuzz/findings/<name>/.
# Ends with one line per harness (executions per second, coverage, outcome); fails when any
# harness found something.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

seconds=${1:-60}
build=${TESSARY_FUZZ_BUILD:-build-fuzz}
jobs=${TESSARY_FUZZ_JOBS:-2}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_FUZZ=ON -DTESSARY_TESTS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
harnesses=$(sed -n 's/^set(fuzz_harnesses \(.*\))$/\1/p' tests/fuzz/CMakeLists.txt)
targets=()
for name in $harnesses; do targets+=("fuzz_$name"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# A page of more than a few KiB takes the regular expressions the extraction is checked
# against a long time, so its harness gets short inputs.
max_len() { [ "$1" = html_text ] && echo 4096 || echo 65536; }

run() {
    local name=$1
    local corpus="$build/corpus/$name" findings="$build/findings/$name/" log="$build/logs/$name.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    if "$build/tests/fuzz/fuzz_$name" "$corpus" "tests/fuzz/corpus/$name" -max_total_time="$seconds" \
           -timeout=10 -rss_limit_mb=4096 -max_len="$(max_len "$name")" -print_final_stats=1 \
           -artifact_prefix="$findings" >"$log" 2>&1; then
        echo "$name ok"
    else
        echo "$name FOUND SOMETHING: see $log and $findings"
    fi
}
export -f run max_len
export build seconds

results=$(printf '%s\n' $harnesses | xargs -P "$jobs" -I{} bash -c 'run {}')
echo "$results"
for name in $harnesses; do
    log="$build/logs/$name.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1)
    echo "$name: ${execs:-?} executions, $(( ${execs:-0} / seconds ))/s, $cov, $ft"
done
! grep -q "FOUND SOMETHING" <<<"$results"
