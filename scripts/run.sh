#!/usr/bin/env bash
# The local demo: sets up the machine, builds both programs, enrols a demo node into demo/
# (never the real companion home), starts the reference control plane with a small demo web
# site beside it, queues a demo project and runs the agent against it. The search services
# are pointed at canned answers on that site, so the demo never leaves the machine. The
# project's experiment runs through the reference launcher, without network. A second project,
# a field sensor enclosure, follows one poll later and is compiled by OpenSCAD into a mesh the
# admin page draws. The compute worker runs the reference compute launcher.
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${TESSARY_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" --target zelk-tessary tessary-devplane

demo=${TESSARY_DEMO_DIR:-$PWD/demo}
devplane_listen=${TESSARY_DEMO_DEVPLANE_LISTEN:-127.0.0.1:8790}
agent_listen=${ZELK_TESSARY_LISTEN:-127.0.0.1:8793}
db="$demo/devplane.db"
mkdir -p "$demo"

if [ ! -f "$demo/companion/config.json" ]; then
  "$build/tessary-devplane" enroll --companion-home "$demo/companion" --node-id demo-node \
    --display-name "Demo" --region local --server-url "http://$devplane_listen" --db "$db"
fi

# The reference compute launcher stands where the companion keeps its default launcher, so the
# compute worker polls and says why it is not ready (no checkpoint, no Grok-1 executor).
mkdir -p "$demo/companion/compute"
install -m 0700 scripts/compute_launcher.py "$demo/companion/compute/zelk-grok1-compute-worker.py"

# The site's pages and search answers name their own address.
site="http://$devplane_listen/site"
rm -rf "$demo/site"
cp -R scripts/demo-site "$demo/site"
find "$demo/site" -type f -exec sed -i "s#@SITE@#$site#g" {} +
for project in demo-project.json demo-spatial-project.json; do
  sed "s#@SITE@#$site#g" "scripts/$project" > "$demo/$project"
  "$build/tessary-devplane" add-project "$demo/$project" --db "$db"
done

"$build/tessary-devplane" serve --listen "$devplane_listen" --db "$db" --site "$demo/site" &
devplane=$!
for service in BRAVE_WEB GITHUB CROSSREF ARXIV OPENALEX DOI; do
  export "ZELK_TESSARY_ENDPOINT_$service=$site/search/$(echo "$service" | tr 'A-Z' 'a-z')"
done
ZELK_TESSARY_HOME="$demo/home" ZELK_COMPANION_HOME="$demo/companion" ZELK_TESSARY_LISTEN="$agent_listen" \
  ZELK_TESSARY_EXPERIMENT_LAUNCHER="$PWD/scripts/experiment_launcher.py" "$build/zelk-tessary" &
agent=$!
trap 'kill -TERM $agent $devplane 2>/dev/null; wait $agent $devplane 2>/dev/null; exit 0' INT TERM

sleep 1
cat <<TEXT

  Agent status page:     http://$agent_listen/
  Control plane admin:   http://$devplane_listen/
  Demo files:            $demo

  Ctrl-C stops both.
TEXT
wait -n $agent $devplane
kill -TERM $agent $devplane 2>/dev/null || true
wait
