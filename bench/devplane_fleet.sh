#!/usr/bin/env bash
# The control plane on SQLite and on PostgreSQL (one instance, and two sharing the database):
#  - verified reports per second from 64 clients (bench_devplane's ingest over HTTP);
#  - inference tasks from queued to completed (the control plane's own timestamps) through one
#    agent relaying to a backend that answers in 1 ms, long polls on, tasks queued one at a time
#    by the add-inference-task command: median and p99.
# A throwaway PostgreSQL cluster is started for the run (scripts/postgres-cluster.sh).
# Usage: bench/devplane_fleet.sh [BUILD_DIR] [TASKS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
tasks=${2:-200}
work=$(mktemp -d)
cluster=$(mktemp -d /tmp/tessary-bench-pg.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash scripts/postgres-cluster.sh stop "$cluster" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

source bench/lib.sh
cluster_uri=$(bash scripts/postgres-cluster.sh start "$cluster" | tail -1)
# A fresh database on the cluster, named by its URI (called in a subshell, so named at random).
fresh_database() {
  local name="bench_$RANDOM$RANDOM"
  psql -q "$cluster_uri" -c "CREATE DATABASE $name" > /dev/null
  echo "${cluster_uri/\/tessary\?//$name?}"
}

echo "load: $(uptime)"
ingest() {
  local name=$1
  shift
  local rate
  rate=$(env "$@" "$build/bench/bench_devplane" --benchmark_filter='BM_IngestSignedReportsOverHTTP/.*threads:64' \
    --benchmark_format=csv 2>/dev/null | awk -F, '/threads:64/ {print $NF}' | tail -1)
  printf 'ingest, 64 clients, %-28s %s reports/s\n' "$name:" "$rate"
}
ingest "SQLite" TESSARY_BENCH_INSTANCES=1
ingest "PostgreSQL, one instance" TESSARY_BENCH_DATABASE="$(fresh_database)" TESSARY_BENCH_INSTANCES=1
ingest "PostgreSQL, two instances" TESSARY_BENCH_DATABASE="$(fresh_database)" TESSARY_BENCH_INSTANCES=2

start_chat_backend
pids+=($backend)

# One control plane on the database, one agent, the tasks queued one after another.
latency() {
  local name=$1 flag=$2 target=$3 dir="$work/latency-$1"
  mkdir -p "$dir"
  local plane="127.0.0.1:$(port)"
  "$build/tessary-devplane" enroll --companion-home "$dir/companion" --node-id bench-node \
    --server-url "http://$plane" "$flag" "$target" > /dev/null
  "$build/tessary-devplane" serve --listen "$plane" "$flag" "$target" 2> "$dir/devplane.log" &
  local devplane=$!
  pids+=($devplane)
  start_relaying_agent "$dir" "$backend_port"
  pids+=($agent)
  sleep 3
  python3 - "$build/tessary-devplane" "$flag" "$target" "http://$plane" "$tasks" "$dir" "$name" <<'PY'
import datetime, json, random, statistics, subprocess, sys, time, urllib.request
binary, flag, target, plane, count, folder, name = sys.argv[1:8]
count = int(count)
def work():
    with urllib.request.urlopen(plane + "/admin/api/work?limit=500") as answer:
        return json.load(answer)["tasks"]
def completed():
    return sum(1 for t in work() if t["status"] == "COMPLETED")
for i in range(count):
    time.sleep(random.uniform(0.02, 0.06))
    with open(f"{folder}/task.json", "w") as f:
        json.dump({"id": f"latency-{i}", "request": {"messages": [{"role": "user", "content": "hello"}]}}, f)
    subprocess.run([binary, "add-inference-task", f"{folder}/task.json", flag, target], check=True, capture_output=True)
    while completed() < i + 1:
        time.sleep(0.005)
def t(s):
    return datetime.datetime.fromisoformat(s.rstrip("Z")[:26])
def between(a, b):
    return sorted((t(x[b]) - t(x[a])).total_seconds() * 1000 for x in work())
ms = between("queued_at", "completed_at")
p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
print(f"queued to completed, {name}: {len(ms)} tasks, median {statistics.median(ms):.1f} ms, p99 {p99:.1f} ms "
      f"(queued to leased {statistics.median(between('queued_at', 'leased_at')):.1f} ms, "
      f"leased to completed {statistics.median(between('leased_at', 'completed_at')):.1f} ms)")
PY
  kill "$agent" "$devplane"
  wait "$agent" "$devplane" 2>/dev/null || true
}
latency "SQLite" --db "$work/devplane.db"
latency "PostgreSQL" --database "$(fresh_database)"
echo "load: $(uptime)"
