#!/usr/bin/env bash
# scripts/run.sh run twice: the second, while the first runs, exits with status 1 and touches
# nothing; its companion stand-in answers as a partial-weight node and stops with it; a later
# start on the same folder keeps pages the user added and queues nothing again.
# Usage: tests/demo/second_run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
export TESSARY_BUILD=$2
work=$(mktemp -d)
first=""
trap 'kill -TERM $first 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export TESSARY_DEMO_DIR="$work/demo"
export TESSARY_DEMO_DEVPLANE_LISTEN="127.0.0.1:$(port)" ZELK_TESSARY_LISTEN="127.0.0.1:$(port)"
export TESSARY_DEMO_COMPANION_LISTEN="127.0.0.1:$(port)"
fail() { echo "FAIL: $*" >&2; exit 1; }
projects() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM projects").fetchone()[0])' "$TESSARY_DEMO_DIR/devplane.db"; }

# Starts run.sh in the background and waits for its banner.
start() {
  bash "$src/scripts/run.sh" > "$work/$1.log" 2>&1 &
  first=$!
  for _ in $(seq 1 600); do
    grep -q "Ctrl-C stops all three" "$work/$1.log" && return 0
    kill -0 $first 2>/dev/null || fail "run.sh ended: $(cat "$work/$1.log")"
    sleep 0.2
  done
  fail "no banner: $(cat "$work/$1.log")"
}

start first
curl -s "http://$TESSARY_DEMO_COMPANION_LISTEN/api/tessary/bootstrap" | grep -q '"full_weight":false' ||
  fail "the companion stand-in did not answer as a partial-weight node"
echo "<p>my own page</p>" > "$TESSARY_DEMO_DIR/site/mine.html"
[ "$(projects)" = 2 ] || fail "the first run queued $(projects) projects"
before=$(cd "$TESSARY_DEMO_DIR" && find . -path ./home -prune -o -type f ! -name 'devplane.db*' -print | sort | xargs sha256sum)

if bash "$src/scripts/run.sh" > "$work/second.log" 2>&1; then fail "the second run.sh succeeded"; fi
grep -q "is in use" "$work/second.log" || fail "the second run.sh said: $(cat "$work/second.log")"
grep -q "Ctrl-C stops all three" "$work/second.log" && fail "the second run.sh printed the banner"
after=$(cd "$TESSARY_DEMO_DIR" && find . -path ./home -prune -o -type f ! -name 'devplane.db*' -print | sort | xargs sha256sum)
[ "$before" = "$after" ] || fail "the second run.sh changed demo/"
[ "$(projects)" = 2 ] || fail "the second run.sh queued projects"

kill -TERM $first
wait $first || true
curl -s -o /dev/null "http://$TESSARY_DEMO_COMPANION_LISTEN/" && fail "the companion stand-in outlived run.sh"
start again
[ -f "$TESSARY_DEMO_DIR/site/mine.html" ] || fail "a page the user added was deleted"
[ "$(projects)" = 2 ] || fail "a later start queued the demo projects again"
echo "ok"
