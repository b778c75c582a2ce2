#!/usr/bin/env bash
# How much the control plane's database grows while one agent idles against it (no project, no
# task queued): the main file and the write-ahead log, after a window of polls and heartbeats.
# Usage: bench/devplane_idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-600}
work=$(mktemp -d)
trap 'kill $agent $devplane 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
plane="127.0.0.1:$(port)"
"$build/tessary-devplane" enroll --companion-home "$work/companion" --node-id idle-node \
  --server-url "http://$plane" --db "$work/devplane.db" > /dev/null
"$build/tessary-devplane" serve --listen "$plane" --db "$work/devplane.db" 2> "$work/devplane.log" &
devplane=$!
ZELK_TESSARY_HOME="$work/home" ZELK_COMPANION_HOME="$work/companion" ZELK_TESSARY_LISTEN="127.0.0.1:$(port)" \
  ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES="http://127.0.0.1:9/v1/chat/completions" \
  "$build/zelk-tessary" 2> "$work/agent.log" &
agent=$!
sleep 10  # enrolment traffic: role applications, the first heartbeat

size() { stat -c %s "$work/$1" 2>/dev/null || echo 0; }
db_before=$(size devplane.db) wal_before=$(size devplane.db-wal)
sleep "$seconds"
db_after=$(size devplane.db) wal_after=$(size devplane.db-wal)
python3 - "$work/devplane.db" <<PY
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
polls = dict(db.execute("SELECT worker, polls FROM worker_polls").fetchall())
messages = db.execute("SELECT count(*) FROM messages").fetchone()[0]
ranges = db.execute("SELECT count(*) FROM used_sequences").fetchone()[0]
print(f"one idle node for $seconds s: database {$db_before} -> {$db_after} bytes ({($db_after - $db_before) / 1024:+.1f} KiB), "
      f"write-ahead log {$wal_before} -> {$wal_after} bytes; polls {polls}, {messages} messages kept, "
      f"{ranges} sequence ranges")
PY
