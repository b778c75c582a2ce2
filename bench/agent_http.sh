#!/usr/bin/env bash
# Measures a running agent from outside: how long the status page takes to load, the agent's
# CPU time per status refresh, and GET /api/status from 1, 64 and 1000 keep-alive clients at
# once (requests per second and latency percentiles, by bench/http_load.cpp), each beside nginx
# serving a static file of the same size as the status answer with the same load, one after the
# other, and the ratio agent/nginx of requests per second.
#
# nginx (Debian's nginx-light, installed by scripts/bench.sh) runs unprivileged from a config in
# a temporary directory on a free loopback port, with one worker process as the agent has one
# I/O thread, no access log, and keep-alive connections never ended by a request count (the
# agent ends none either). Without nginx the comparison is left out.
# Usage: bench/agent_http.sh [AGENT_BINARY] [HTTP_LOAD_BINARY] [SECONDS_PER_RUN]
set -euo pipefail
agent=${1:-build-bench/zelk-tessary}
load=${2:-build-bench/bench/http_load}
seconds=${3:-5}
work=$(mktemp -d)
pid=""
nginx_pid=""
trap 'for p in $pid $nginx_pid; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/lib.sh"

mkdir -p "$work/companion"
openssl genpkey -algorithm ed25519 -out "$work/companion/node.pem" 2>/dev/null
cat > "$work/companion/config.json" <<JSON
{"server_url":"http://127.0.0.1:9","auth_token":"t","node_id":"bench","node_private_path":"$work/companion/node.pem"}
JSON
agent_port=$(port)
ZELK_TESSARY_HOME="$work/home" ZELK_COMPANION_HOME="$work/companion" ZELK_TESSARY_LISTEN="127.0.0.1:$agent_port" \
  "$agent" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/log" && break; sleep 0.1; done
url="http://127.0.0.1:$agent_port"

echo "agent: $agent"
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

# nginx serves a file of the status answer's size at the same path, so the load tool sends the
# same request line to both.
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ -x "$nginx_bin" ]; then
  ngx="$work/nginx"
  mkdir -p "$ngx/www/api" "$ngx/temp"
  curl -s "$url/api/status" > "$ngx/www/api/status"
  # A worker started by a root master runs as nobody: it must be able to read the file.
  chmod 0755 "$work" "$ngx" "$ngx/www" "$ngx/www/api"
  chmod 0644 "$ngx/www/api/status"
  nginx_port=$(port)
  cat > "$ngx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ngx/temp/body;
  proxy_temp_path $ngx/temp/proxy;
  fastcgi_temp_path $ngx/temp/fastcgi;
  uwsgi_temp_path $ngx/temp/uwsgi;
  scgi_temp_path $ngx/temp/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 120s;
  types { application/json status; }
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $ngx/www;
  }
}
CONF
  "$nginx_bin" -p "$ngx" -e "$ngx/error.log" -c "$ngx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/api/status" && break; sleep 0.1; done
  agent_size=$(curl -s "$url/api/status" | wc -c)
  nginx_size=$(curl -s "http://127.0.0.1:$nginx_port/api/status" | wc -c)
  echo "status answer: $agent_size bytes from the agent, $nginx_size bytes from nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///')"
else
  echo "nginx not installed (scripts/bench.sh installs it): the agent alone"
fi

rate() { sed -n 's/^clients [0-9]*: \([0-9]*\) requests\/s.*/\1/p'; }
for clients in 1 64 1000; do
  agent_line=$("$load" "$agent_port" "$clients" "$seconds" /api/status)
  echo "agent $agent_line"
  [ -n "$nginx_pid" ] || continue
  nginx_line=$("$load" "$nginx_port" "$clients" "$seconds" /api/status)
  echo "nginx $nginx_line"
  python3 -c "print(f'ratio agent/nginx at $clients clients: {$(rate <<<"$agent_line") / $(rate <<<"$nginx_line"):.2f}x')"
done
