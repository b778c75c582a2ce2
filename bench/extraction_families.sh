#!/usr/bin/env bash
# Runs the text extraction benchmarks of bench_research and prints, for each crafted page, its
# cost per byte relative to the article page (1.0 = as costly as the article; goal: at most 3).
# Repetitions are interleaved at random and the median is shown, so a burst of load on a shared
# machine does not land on one family alone.
# Usage: bench/extraction_families.sh [build dir, default build-bench] [more benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
shift || true
"$build/bench/bench_research" --benchmark_filter='^BM_TextFromHTML(Crafted/.*)?$' \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
  --benchmark_report_aggregates_only=true --benchmark_format=json "$@" |
  jq -r '
    [.benchmarks[] | select(.aggregate_name == "median")] | sort_by(.family_index) as $runs
    | ($runs[] | select(.run_name == "BM_TextFromHTML") | .bytes_per_second) as $article
    | ["family", "MiB/s", "cost per byte vs article"],
      ($runs[] | [(.run_name | sub("^BM_TextFromHTML(Crafted/)?"; "") | if . == "" then "article" else . end),
                  (.bytes_per_second / 1048576 | floor),
                  ($article / .bytes_per_second * 10 | round / 10)])
    | @tsv' |
  column -t -s $'\t'
