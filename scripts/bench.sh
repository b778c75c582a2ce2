#!/usr/bin/env bash
# Builds the benchmarks with optimisation and runs them. With TESSARY_BENCH_SETUP_ONLY=1 it only
# installs what the benchmarks need and builds them (bench/agent_http.sh then runs from the
# build-bench tree).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Packages only the benchmarks need, kept out of the test setup: nginx serves the static file
# that bench/agent_http.sh compares the agent's status answer with. The script runs its own
# nginx on a loopback port; the Debian service is never started (a policy-rc.d that forbids
# starting services stands in place while the package is installed, unless one is there).
bench_packages=(nginx-light)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "bench setup: installing ${missing[*]}"
  policy=/usr/sbin/policy-rc.d
  placed=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" > /dev/null
    $sudo chmod 0755 "$policy"
    placed=1
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  [ -z "$placed" ] || $sudo rm -f "$policy"
  [ -z "${status:-}" ] || exit "$status"
fi

build=${TESSARY_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF -DTESSARY_BENCH=ON
cmake --build "$build" -j "$(nproc)"
[ "${TESSARY_BENCH_SETUP_ONLY:-}" = 1 ] && exit 0
for b in "$build"/bench/bench_*; do "$b" "$@"; done
