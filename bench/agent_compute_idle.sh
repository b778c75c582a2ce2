#!/usr/bin/env bash
# The agent's own CPU while idle with the compute worker ticking every second against the
# reference control plane, the reference compute launcher installed as the companion's default
# (so each tick starts a Python probe, as the protocol asks). The agent's share counts only its
# own user and system time, not its children's; the launchers' share is shown beside it.
# Goal: the agent's own share stays under 1% of one core.
# Usage: bench/agent_compute_idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
seconds=${2:-60}
work=$(mktemp -d)
trap 'kill $agent $devplane 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

source bench/lib.sh
serve_devplane compute-idle-node
install_compute_launcher
ZELK_TESSARY_HOME="$work/home" ZELK_COMPANION_HOME="$work/companion" ZELK_TESSARY_LISTEN="127.0.0.1:$(port)" \
  ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES="http://127.0.0.1:9/v1/chat/completions" \
  ZELK_TESSARY_ENDPOINT_COMPANION="http://127.0.0.1:9" \
  "$build/zelk-tessary" 2> "$work/agent.log" &
agent=$!
sleep 5

# utime + stime of the agent itself, and of its children it has reaped.
own() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
children() { awk '{print $16 + $17}' "/proc/$agent/stat"; }
compute_polls() {
  python3 - "$work/devplane.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
row = db.execute("SELECT polls FROM worker_polls WHERE worker = 'COMPUTE'").fetchone()
print(row[0] if row else 0)
PY
}
polls_before=$(compute_polls)
own_before=$(own)
children_before=$(children)
sleep "$seconds"
own_after=$(own)
children_after=$(children)
polls_after=$(compute_polls)
state=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s.get("compute_last_error",""))' "$work/home/state.json")
hz=$(getconf CLK_TCK)
python3 - <<PY
own = ($own_after - $own_before) / $hz / $seconds * 100
kids = ($children_after - $children_before) / $hz / $seconds * 100
polls = $polls_after - $polls_before
print(f"agent with the compute worker idle over {$seconds} s: agent's own CPU {own:.2f}% of one core "
      f"(goal < 1%), launchers {kids:.2f}%; {polls} compute polls ({polls / $seconds:.2f}/s)")
print("compute_last_error: " + """$state""")
PY
