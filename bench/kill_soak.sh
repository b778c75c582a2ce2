#!/usr/bin/env bash
# The agent killed with SIGKILL at random moments while its launchers run, and started again at
# once on the same home and address, as a supervisor would. Every compute probe and experiment
# starts a grandchild that leaves its group and session with setsid. Prints how many processes
# of a killed agent were still alive once the next agent had started (goal 0), how many restarts
# could not serve their address (goal 0), and how many were left after a final SIGTERM (goal 0).
# Usage: bench/kill_soak.sh [BUILD_DIR] [KILLS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
kills=${2:-20}
work=$(mktemp -d)
agent=""
trap 'kill -9 $agent $devplane 2>/dev/null || true; pkill -9 -f "$work/bin/" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

source bench/lib.sh
serve_devplane kill-soak-node
listen="127.0.0.1:$(port)"

# A launcher that starts an escaping grandchild and then works for a while.
mkdir -p "$work/bin"
cat > "$work/bin/leftover.sh" <<'EOF'
sleep 300
EOF
cat > "$work/bin/launcher.sh" <<EOF
#!/bin/sh
setsid sh $work/bin/leftover.sh &
sleep 2
exit 1
EOF
chmod 0700 "$work/bin/launcher.sh"
for i in $(seq 1 "$kills"); do
  echo "{\"id\":\"kill-soak-$i\",\"objective\":\"kill soak $i\",\"source_policy\":{\"allow_code_execution\":true}}" > "$work/p.json"
  "$build/tessary-devplane" add-project "$work/p.json" --db "$work/devplane.db" > /dev/null
done

start_agent() {
  ZELK_TESSARY_HOME="$work/home" ZELK_COMPANION_HOME="$work/companion" ZELK_TESSARY_LISTEN="$listen" \
    ZELK_GROK1_COMPUTE_LAUNCHER="$work/bin/launcher.sh" ZELK_TESSARY_EXPERIMENT_LAUNCHER="$work/bin/launcher.sh" \
    ZELK_TESSARY_ENDPOINT_COMPANION="http://127.0.0.1:9" \
    ZELK_TESSARY_ENDPOINT_BRAVE_WEB="http://127.0.0.1:9" ZELK_TESSARY_ENDPOINT_GITHUB="http://127.0.0.1:9" \
    ZELK_TESSARY_ENDPOINT_CROSSREF="http://127.0.0.1:9" ZELK_TESSARY_ENDPOINT_ARXIV="http://127.0.0.1:9" \
    ZELK_TESSARY_ENDPOINT_OPENALEX="http://127.0.0.1:9" ZELK_TESSARY_ENDPOINT_DOI="http://127.0.0.1:9" \
    "$build/zelk-tessary" > /dev/null 2>> "$work/agent.log" &
  agent=$!
}

# Whether the agent serves its address within 5 seconds.
serves() {
  for _ in $(seq 1 50); do
    curl -s -o /dev/null --max-time 1 "http://$listen/api/status" && return 0
    sleep 0.1
  done
  return 1
}

ours() { pgrep -f "$work/bin/" || true; }

leftovers=0
failures=0
start_agent
for i in $(seq 1 "$kills"); do
  sleep "$(python3 -c 'import random; print(round(random.uniform(0.5, 3.5), 2))')"
  kill -9 "$agent"
  wait "$agent" 2>/dev/null || true
  before=$(ours)
  start_agent
  serves || failures=$((failures + 1))
  sleep 1
  for pid in $before; do
    if tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" | grep -q "$work/bin/"; then
      leftovers=$((leftovers + 1))
    fi
  done
done
kill -TERM "$agent"
wait "$agent" 2>/dev/null || true
sleep 0.5
after=$(ours | wc -l)
echo "$kills SIGKILLs with launchers running: $leftovers processes of a killed agent alive after the restart (goal 0), $failures restarts that could not serve $listen (goal 0), $after left after the final SIGTERM (goal 0)"
