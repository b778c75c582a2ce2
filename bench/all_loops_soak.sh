#!/usr/bin/env bash
# Every loop of the agent at work at once against the reference control plane, which refuses a
# sequence number used twice: research projects reporting their phases, inference tasks relayed
# to a small local model server, and compute tasks run by the reference compute launcher (with
# a checkpoint directory, so it is ready). Prints how many signed messages were refused for a
# reused sequence (the goal is none) and how much work got through.
# Usage: bench/all_loops_soak.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
seconds=${2:-60}
work=$(mktemp -d)
trap 'kill $agent $devplane $model 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

source bench/lib.sh
serve_devplane soak-node
db="$work/devplane.db"
model_port=$(port)
install_compute_launcher
mkdir -p "$work/checkpoint"

for i in $(seq 1 10); do
  echo "{\"id\":\"soak-project-$i\",\"name\":\"Soak $i\",\"objective\":\"passive heat sinks $i\"}" > "$work/p.json"
  "$build/tessary-devplane" add-project "$work/p.json" --db "$db" > /dev/null
done
for i in $(seq 1 40); do
  echo "{\"id\":\"soak-inference-$i\",\"request\":{\"messages\":[{\"role\":\"user\",\"content\":\"hello $i\"}]}}" > "$work/i.json"
  "$build/tessary-devplane" add-inference-task "$work/i.json" --db "$db" > /dev/null
  echo "{\"id\":\"soak-compute-$i\",\"operation\":\"REFERENCE_CHECKSUM\",\"shard_id\":\"s1\",\"request\":{\"n\":$i},\"compute_group_id\":\"soak-group\",\"assigned_shard_ids\":[\"s1\"]}" > "$work/c.json"
  "$build/tessary-devplane" add-compute-task "$work/c.json" --db "$db" > /dev/null
done

python3 bench/chat_backend.py "$model_port" > /dev/null 2>&1 &
model=$!
ZELK_TESSARY_HOME="$work/home" ZELK_COMPANION_HOME="$work/companion" ZELK_TESSARY_LISTEN="127.0.0.1:$(port)" \
  ZELK_TESSARY_INFERENCE_URL="http://127.0.0.1:$model_port/v1/chat/completions" \
  ZELK_COMPUTE_CHECKPOINT_DIR="$work/checkpoint" ZELK_TESSARY_ENDPOINT_COMPANION="http://127.0.0.1:9" \
  ZELK_TESSARY_ENDPOINT_BRAVE_WEB="http://127.0.0.1:9" ZELK_TESSARY_ENDPOINT_GITHUB="http://127.0.0.1:9" \
  ZELK_TESSARY_ENDPOINT_CROSSREF="http://127.0.0.1:9" ZELK_TESSARY_ENDPOINT_ARXIV="http://127.0.0.1:9" \
  ZELK_TESSARY_ENDPOINT_OPENALEX="http://127.0.0.1:9" ZELK_TESSARY_ENDPOINT_DOI="http://127.0.0.1:9" \
  "$build/zelk-tessary" > /dev/null 2> "$work/agent.log" &
agent=$!
sleep "$seconds"
kill $agent
wait $agent 2>/dev/null || true

refused=$(grep -c "duplicate sequence" "$work/devplane.log" || true)
python3 - "$db" "$seconds" "$refused" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
done = dict(db.execute("SELECT worker, count(*) FROM tasks WHERE status = 'COMPLETED' GROUP BY worker").fetchall())
polls = dict(db.execute("SELECT worker, polls FROM worker_polls").fetchall())
reports = db.execute("SELECT count(*) FROM messages WHERE report").fetchone()[0]
print(f"all loops for {sys.argv[2]} s: {sys.argv[3]} messages refused for a reused sequence (goal 0); "
      f"{reports} reports and heartbeats, {polls.get('INFERENCE', 0)} inference and {polls.get('COMPUTE', 0)} compute polls, "
      f"{done.get('INFERENCE', 0)} inference and {done.get('COMPUTE', 0)} compute tasks completed")
PY
