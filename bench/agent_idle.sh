#!/usr/bin/env bash
# The agent's own footprint while idle with its loops running against the reference control
# plane: resident memory, CPU share, bytes written (handed to write calls, and as the kernel
# counts them for the disk, a page or more per file written) and (where strace is installed) fsync calls
# per second over a measuring window, and how much the control plane's database grows
# meanwhile (no project or task queued; the write-ahead log is checkpointed into the database
# before each measure, so everything kept is counted).
# Usage: bench/agent_idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-60}
work=$(mktemp -d)
trap 'kill $agent $devplane 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "$0")/lib.sh"
serve_devplane idle-node
ZELK_TESSARY_HOME="$work/home" ZELK_COMPANION_HOME="$work/companion" ZELK_TESSARY_LISTEN="127.0.0.1:$(port)" \
  ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES="http://127.0.0.1:9/v1/chat/completions" \
  "$build/zelk-tessary" 2> "$work/agent.log" &
agent=$!
sleep 5

ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
written() { awk '/^write_bytes/ {print $2}' "/proc/$agent/io"; }
handed() { awk '/^wchar/ {print $2}' "/proc/$agent/io"; }
database() {
  python3 - "$work/devplane.db" <<'PY'
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
polls = dict(db.execute("SELECT worker, polls FROM worker_polls").fetchall())
messages = db.execute("SELECT count(*) FROM messages").fetchone()[0]
print(os.path.getsize(sys.argv[1]), messages, polls.get("INFERENCE", 0) + polls.get("COMPUTE", 0))
PY
}
read -r db_before messages_before polls_before < <(database)
before=$(ticks)
wrote_before=$(written)
handed_before=$(handed)
if command -v strace > /dev/null; then
  timeout -s INT "$seconds" strace -f -c -e trace=fsync,fdatasync -p "$agent" -o "$work/syscalls" 2> /dev/null || true
else
  sleep "$seconds"
fi
after=$(ticks)
wrote_after=$(written)
handed_after=$(handed)
syncs=$(awk '$NF ~ /^f(data)?sync$/ {n += $4} END {print n + 0}' "$work/syscalls" 2> /dev/null || echo -1)
read -r db_after messages_after polls_after < <(database)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
hz=$(getconf CLK_TCK)
python3 - <<PY
cpu = ($after - $before) / $hz / $seconds * 100
written = ($wrote_after - $wrote_before) / 1024 / $seconds
handed = ($handed_after - $handed_before) / 1024 / $seconds
syncs = "n/a (no strace)" if $syncs < 0 else f"{$syncs / $seconds:.2f}/s"
print(f"agent idle over {$seconds} s: resident {$rss / 1024:.1f} MiB (peak {$hwm / 1024:.1f} MiB), "
      f"CPU {cpu:.2f}% of one core, {handed:.2f} KiB/s written ({written:.1f} KiB/s counted for the disk), fsync {syncs}")
print(f"control plane database over {$seconds} s: {$db_before} -> {$db_after} bytes ({($db_after - $db_before) / 1024:+.1f} KiB); "
      f"{$polls_after - $polls_before} worker polls, {$messages_after - $messages_before} messages kept (heartbeats)")
PY
