#!/usr/bin/env bash
# Inference tasks through the reference control plane and one agent relaying them to a local
# backend that answers in 1 ms: enqueue-to-completion latency with long polls off (--long-poll-seconds 0) and
# on (the default), and how many tasks per second the node drains from a full queue.
# Tasks are queued by the add-inference-task command, another process writing the database, at
# random moments 2 to 4 s after the previous completion (the agent's inference loop runs every
# 2 s), and the latency is the completion's time minus the queueing time, both in the database.
# Usage: bench/devplane_tasks.sh [BUILD_DIR] [TASKS] [DRAIN_TASKS]
set -euo pipefail
build=${1:-build-bench}
tasks=${2:-15}
drain=${3:-10}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "$0")/lib.sh"

# The backend: a model list and a fixed chat completion after 1 ms.
start_chat_backend
pids+=($backend)

# One run: a control plane with the given long poll, one agent, the measured tasks.
run() {
  local long_poll=$1 dir="$work/run-$1"
  mkdir -p "$dir"
  local plane="127.0.0.1:$(port)"
  "$build/tessary-devplane" enroll --companion-home "$dir/companion" --node-id bench-node \
    --server-url "http://$plane" --db "$dir/devplane.db" > /dev/null
  "$build/tessary-devplane" serve --listen "$plane" --db "$dir/devplane.db" --long-poll-seconds "$long_poll" \
    2> "$dir/devplane.log" &
  local devplane=$!
  pids+=($devplane)
  start_relaying_agent "$dir" "$backend_port"
  pids+=($agent)
  sleep 3
  local request='{"request":{"messages":[{"role":"user","content":"hello"}]}}'
  completed() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM tasks WHERE status = '"'"'COMPLETED'"'"'").fetchone()[0])' "$dir/devplane.db"; }
  for i in $(seq "$tasks"); do
    sleep "$(python3 -c 'import random; print(2 + 2 * random.random())')"
    echo "${request%\}},\"id\":\"latency-$i\"}" > "$dir/task.json"
    "$build/tessary-devplane" add-inference-task "$dir/task.json" --db "$dir/devplane.db" > /dev/null
    until [ "$(completed)" -ge "$i" ]; do sleep 0.01; done
  done
  # A full queue, drained by the one node.
  for i in $(seq "$drain"); do
    echo "${request%\}},\"id\":\"drain-$i\"}" > "$dir/task.json"
    "$build/tessary-devplane" add-inference-task "$dir/task.json" --db "$dir/devplane.db" > /dev/null
  done
  until [ "$(completed)" -ge "$((tasks + drain))" ]; do sleep 0.05; done
  kill "$agent" "$devplane"
  wait "$agent" "$devplane" 2>/dev/null || true
  python3 - "$dir/devplane.db" "$long_poll" <<'PY'
import datetime, sqlite3, statistics, sys
def t(s):
    return datetime.datetime.fromisoformat(s.rstrip("Z")[:26])
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT id, queued_at, leased_at, completed_at FROM tasks ORDER BY seq").fetchall()
ms = lambda a, b: (t(b) - t(a)).total_seconds() * 1000
measured = [r for r in rows if r[0].startswith("latency-")]
lat = sorted(ms(q, c) for _, q, _, c in measured)
to_lease = statistics.median(ms(q, l) for _, q, l, _ in measured)
to_complete = statistics.median(ms(l, c) for _, _, l, c in measured)
drain = [(t(q), t(c)) for i, q, _, c in rows if i.startswith("drain-")]
span = (max(c for _, c in drain) - min(q for q, _ in drain)).total_seconds()
print(f"--long-poll-seconds {sys.argv[2]:>2}: enqueue to completion over {len(lat)} tasks: "
      f"median {statistics.median(lat):.1f} ms (queued to leased {to_lease:.1f} ms, leased to completed "
      f"{to_complete:.1f} ms), min {lat[0]:.1f} ms, max {lat[-1]:.1f} ms; "
      f"a queue of {len(drain)} drained at {len(drain) / span:.2f} tasks/s")
PY
}

run 0
run 20
