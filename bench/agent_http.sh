#!/usr/bin/env bash
# Measures a running agent from outside: how long the status page takes to load, the agent's
# CPU time per status refresh, and GET /api/status from 1, 64 and 1000 keep-alive clients at
# once (requests per second and latency percentiles, by bench/http_load.cpp).
# Usage: bench/agent_http.sh [AGENT_BINARY] [HTTP_LOAD_BINARY]
set -euo pipefail
agent=${1:-build-bench/zelk-tessary}
load=${2:-build-bench/bench/http_load}
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/companion"
openssl genpkey -algorithm ed25519 -out "$work/companion/node.pem" 2>/dev/null
cat > "$work/companion/config.json" <<JSON
{"server_url":"http://127.0.0.1:9","auth_token":"t","node_id":"bench","node_private_path":"$work/companion/node.pem"}
JSON
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ZELK_TESSARY_HOME="$work/home" ZELK_COMPANION_HOME="$work/companion" ZELK_TESSARY_LISTEN="127.0.0.1:$port" \
  "$agent" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/log" && break; sleep 0.1; done
url="http://127.0.0.1:$port"

echo "page load (curl, 50 runs): median $(for _ in $(seq 50); do curl -s -o /dev/null -w '%{time_total}\n' "$url/"; done | sort -n | sed -n 25p) s"

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
requests=3000
before=$(ticks)
for _ in $(seq $((requests / 100))); do
  curl -s $(printf " $url/api/status%.0s" $(seq 100)) > /dev/null
done
after=$(ticks)
hz=$(getconf CLK_TCK)
python3 -c "print(f'status refresh: {($after - $before) / $hz / $requests * 1e6:.0f} us of agent CPU per request ({$requests} requests)')"

for clients in 1 64 1000; do "$load" "$port" "$clients" 5 /api/status; done
