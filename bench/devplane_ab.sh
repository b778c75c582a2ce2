#!/usr/bin/env bash
# Compares two builds of the control plane's ingest (bench_devplane, 64 clients over HTTP) by
# running both at once on the same cores, round after round. A shared machine's speed can move
# by a quarter from one minute to the next, more than most changes weigh; two runs that share
# the cores share its speed, so their ratio shows a change of a few per cent that runs one after
# the other would hide. The ratio understates the difference a little: the faster build finishes
# first and the other has the cores to itself for the rest of its run.
# Usage: bench/devplane_ab.sh BENCH_A BENCH_B [ROUNDS]   (paths to two bench_devplane binaries)
set -euo pipefail
a=$1
b=$2
rounds=${3:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

rate() {
  "$1" --benchmark_filter='BM_IngestSignedReportsOverHTTP/.*threads:64' --benchmark_format=csv 2>/dev/null |
    awk -F, '/threads:64/ {print $NF}' | tail -1
}

echo "load: $(uptime)"
for ((r = 1; r <= rounds; r++)); do
  # Which build starts first alternates, so neither gains from a head start.
  if ((r % 2)); then
    rate "$a" > "$out/a" & rate "$b" > "$out/b" &
  else
    rate "$b" > "$out/b" & rate "$a" > "$out/a" &
  fi
  wait
  awk -v a="$(cat "$out/a")" -v b="$(cat "$out/b")" \
    'BEGIN { printf "round %d: A %.0f  B %.0f reports/s  B/A %.3f\n", '"$r"', a, b, b / a }'
done
echo "load: $(uptime)"
