#!/usr/bin/env bash
# The local demo: sets up the machine, builds both programs, enrols a demo node into demo/
# (never the real companion home), starts the reference control plane with a small demo web
# site beside it, queues a demo project and runs the agent against it. The search services
# are pointed at canned answers on that site, so the demo never leaves the machine. The
# project's experiment runs through the reference launcher, without network. A second project,
# a field sensor enclosure, follows one poll later and is compiled by OpenSCAD into a mesh the
# admin page draws. The compute worker runs the reference compute launcher, and a stand-in for
# the companion's bootstrap service answers as a node with part of the Grok-1 weights, so the
# compute bootstrap waits for a full-weight node.
# Ctrl-C stops all three. A demo already running, or another program on any of their addresses,
# is left alone: nothing in demo/ is touched and the script exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=${TESSARY_DEMO_DIR:-$PWD/demo}
devplane_listen=${TESSARY_DEMO_DEVPLANE_LISTEN:-127.0.0.1:8790}
agent_listen=${ZELK_TESSARY_LISTEN:-127.0.0.1:8793}
companion_listen=${TESSARY_DEMO_COMPANION_LISTEN:-127.0.0.1:8791}
db="$demo/devplane.db"

# Whether host:port can be listened on now.
free() {
  python3 -c 'import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try: s.bind((host, int(port)))
except OSError: sys.exit(1)' "$1"
}
for address in "$devplane_listen" "$agent_listen" "$companion_listen"; do
  if ! free "$address"; then
    echo "run.sh: $address is in use (a demo already running, or another program); stop it first" >&2
    exit 1
  fi
done

bash scripts/setup.sh
build=${TESSARY_BUILD:-build}
# A build folder that already exists is built as it is configured (tests use theirs).
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF > /dev/null
fi
echo "building (takes a few minutes the first time)"
mkdir -p "$build"
if ! cmake --build "$build" -j "$(nproc)" --target zelk-tessary tessary-devplane 2>&1 | tee "$build/demo-build.log" |
  while IFS= read -r line; do printf '\r\033[K%s' "${line:0:$((${COLUMNS:-100} - 1))}"; done; then
  echo
  tail -n 40 "$build/demo-build.log" >&2
  exit 1
fi
echo
mkdir -p "$demo"
queue_projects=false
[ -f "$db" ] || queue_projects=true  # the demo projects go only into a new database

if [ ! -f "$demo/companion/config.json" ]; then
  "$build/tessary-devplane" enroll --companion-home "$demo/companion" --node-id demo-node \
    --display-name "Demo" --region local --server-url "http://$devplane_listen" --db "$db"
fi

# The reference compute launcher stands where the companion keeps its default launcher, so the
# compute worker polls and says why it is not ready (no checkpoint, no Grok-1 executor).
mkdir -p "$demo/companion/compute"
install -m 0700 scripts/compute_launcher.py "$demo/companion/compute/zelk-grok1-compute-worker.py"

# The site's pages and search answers name their own address. Pages of the demo are written
# afresh; pages a user added to demo/site stay as they are.
site="http://$devplane_listen/site"
(cd scripts/demo-site && find . -type f) | while IFS= read -r page; do
  mkdir -p "$(dirname "$demo/site/$page")"
  sed "s#@SITE@#$site#g" "scripts/demo-site/$page" > "$demo/site/$page"
done
if $queue_projects; then
  for project in demo-project.json demo-spatial-project.json; do
    sed "s#@SITE@#$site#g" "scripts/$project" > "$demo/$project"
    "$build/tessary-devplane" add-project "$demo/$project" --db "$db"
  done
fi

"$build/tessary-devplane" serve --listen "$devplane_listen" --db "$db" --site "$demo/site" &
devplane=$!
"$build/tessary-devplane" companion-standin --listen "$companion_listen" --companion-home "$demo/companion" &
companion=$!
export ZELK_TESSARY_ENDPOINT_COMPANION="http://$companion_listen"
for service in BRAVE_WEB GITHUB CROSSREF ARXIV OPENALEX DOI; do
  export "ZELK_TESSARY_ENDPOINT_$service=$site/search/$(echo "$service" | tr 'A-Z' 'a-z')"
done
ZELK_TESSARY_HOME="$demo/home" ZELK_COMPANION_HOME="$demo/companion" ZELK_TESSARY_LISTEN="$agent_listen" \
  ZELK_TESSARY_EXPERIMENT_LAUNCHER="$PWD/scripts/experiment_launcher.py" "$build/zelk-tessary" &
agent=$!
servers="$agent $devplane $companion"
trap 'kill -TERM $servers 2>/dev/null; wait $servers 2>/dev/null; exit 0' INT TERM

# The banner comes once all three answer.
answering() { curl -s -o /dev/null --max-time 1 "http://$1/"; }
for _ in $(seq 1 100); do
  answering "$devplane_listen" && answering "$agent_listen" && answering "$companion_listen" && break
  if ! kill -0 $servers 2>/dev/null; then
    kill -TERM $servers 2>/dev/null || true
    echo "run.sh: the demo did not start" >&2
    exit 1
  fi
  sleep 0.1
done
cat <<TEXT

  Agent status page:     http://$agent_listen/
  Control plane admin:   http://$devplane_listen/
  Companion stand-in:    http://$companion_listen/api/tessary/bootstrap
  Demo files:            $demo

  Ctrl-C stops all three.
TEXT
wait -n $servers
kill -TERM $servers 2>/dev/null || true
wait
