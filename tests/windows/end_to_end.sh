#!/usr/bin/env bash
# The Windows agent end to end under Wine, against the Linux control plane:
#   bash tests/windows/end_to_end.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR   (from the repository root)
# The control plane (tessary-devplane serve, with the demo site) and a loopback service standing
# in for the chat server and the companion's local service run on Linux; zelk-tessary.exe runs
# in Wine with its homes below a LOCALAPPDATA whose user name is not ASCII. The agent runs the
# demo research project with a .cmd experiment launcher, relays an inference task to the chat
# server, polls compute and runs a compute task through a stand-in python.exe (the companion's
# default launcher is a .py), and bootstraps compute through a stand-in powershell.exe up to
# SUBMITTED. Every check asks the control plane (its admin views) or looks at the files the
# agent and the stand-ins left. The Wine prefix is the one scripts/windows-env.sh keeps in the
# Windows build folder. TESSARY_E2E_TIMEOUT (seconds,
# default 120) bounds the wait for the agent's work.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 WINDOWS_BUILD_DIR LINUX_BUILD_DIR" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
windows_dir=$(cd "$1" && pwd)
linux_dir=$(cd "$2" && pwd)
timeout=${TESSARY_E2E_TIMEOUT:-120}

agent_exe=$windows_dir/zelk-tessary.exe
devplane=$linux_dir/tessary-devplane
tools_exe=$windows_dir/tests/windows_e2e_tools.exe
for program in "$agent_exe" "$devplane" "$tools_exe"; do
  [ -x "$program" ] || { echo "end_to_end: missing program $program" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-e2e.XXXXXX")
local_app_data="$work/Users/Jörg/AppData/Local"  # the home is %LOCALAPPDATA%\ZELK\Tessary
companion="$local_app_data/ZELK"
home="$companion/Tessary"
bin="$work/bin"
db="$work/devplane.db"
archive="$work/archive/Jörg grok-1"  # the weight archive the companion names (never read)
started_at=$SECONDS
devplane_pid="" services_pid="" agent_pid=""
passed=()

# ---- helpers ----

# A Linux path as Wine's drive Z: names it.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

log_tail() {
  local name=$1 file=$2
  echo "---- $name ($file) ----" >&2
  if [ -f "$file" ]; then tail -n 60 "$file" >&2; else echo "(none)" >&2; fi
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

pass() {
  passed+=("$1")
  echo "ok - $1 ($((SECONDS - started_at)) s)"
}

# Ends a program this script started: SIGTERM, then SIGKILL after 10 s.
stop() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stop_all() {
  local status=$?
  # The agent runs in with-env's job, which ends with it: ending with-env ends the agent and
  # every program the agent started.
  for pid in $agent_pid $devplane_pid $services_pid; do stop "$pid"; done
  if [ $status -eq 0 ]; then
    rm -rf "$work"
  else
    log_tail "agent log" "$work/agent.log"
    log_tail "control plane log" "$work/devplane.log"
    log_tail "loopback services log" "$work/services.log"
    log_tail "stand-in runs" "$work/stand-ins.log"
    echo "end_to_end: failed after $((SECONDS - started_at)) s; files kept in $work" >&2
  fi
  exit $status
}
trap stop_all EXIT
trap 'exit 130' INT TERM

still_running() {
  [ -z "$2" ] || kill -0 "$2" 2>/dev/null || fail "$1 ended while waiting for $3"
}

# Waits until the command succeeds, at most until the deadline: 30 s to set up, then the
# timeout from the agent's start.
deadline=$((SECONDS + 30))
wait_for() {
  local what=$1
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
    still_running "the agent" "$agent_pid" "$what"
    still_running "the control plane" "$devplane_pid" "$what"
    still_running "the loopback services" "$services_pid" "$what"
    sleep 0.5
  done
}

# admin PATH CHECK: whether the Python check holds for the admin view's JSON (d), kept in
# view.json: an expression that is true, or statements whose asserts all pass. Why it did not
# is left in check.txt.
admin() {
  curl -sf --max-time 5 "http://$devplane_address$1" -o "$work/view.json" || { echo "no answer" > "$work/check.txt"; return 1; }
  python3 - "$work/view.json" "$2" > "$work/check.txt" 2>&1 <<'PY'
import json, sys, traceback
d = json.load(open(sys.argv[1], encoding="utf-8"))
try:
    expression = compile(sys.argv[2], "check", "eval")
except SyntaxError:
    expression = None
try:
    if expression is None:
        exec(sys.argv[2])
    else:
        assert eval(expression), sys.argv[2]
except Exception:
    traceback.print_exc(limit=0)
    sys.exit(1)
PY
}

# ---- Wine ----
# The prefix's server is shared with the other Windows tests and stays running (started
# persistent by start_wine, stopped by scripts/test-windows.sh).

start_prefix() {
  TESSARY_WINDOWS_BUILD=$(realpath --relative-to="$repo" "$windows_dir")
  cd "$repo"
  source scripts/windows-env.sh
  start_wine
}

# ---- the Linux side ----

# The chat server (OpenAI-style models list and chat completions) and the companion's local
# service (compute bootstrap answer as a verified Full-Weight node, hardware status), on one
# loopback port written to services.port. Chat requests are kept in chat.jsonl.
start_services() {
  python3 - "$work" "$(winpath "$archive")" > "$work/services.log" 2>&1 <<'PY' &
import json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

work, archive = sys.argv[1], sys.argv[2]
bootstrap = {
    "format": "ZELK_COMPANION_BOOTSTRAP_V1", "node_id": "e2e-node", "checkpoint_id": "E2E-GROK1",
    "ondrel_source_dir": archive, "archive_manifest_path": archive + "\\manifest.json",
    "archive_manifest_sha256": "ABCDEF0123456789", "archive_full_verified": True,
    "archive_attestation_accepted": True, "full_weight": True, "gpu_name": "E2E GPU", "vram_bytes": 1 << 30,
}
answers = {
    "/v1/models": {"object": "list", "data": [{"id": "e2e-model", "object": "model"}]},
    "/api/tessary/bootstrap": bootstrap,
    "/api/status": {"metrics": {"gpu_name": "E2E GPU", "gpu_count": 1, "vram_bytes": 1 << 30, "ram_bytes": 1 << 33}},
}
completion = {
    "id": "chatcmpl-e2e", "object": "chat.completion", "model": "e2e-model",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Grüß Gott"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8},
}

class Handler(BaseHTTPRequestHandler):
    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path in answers:
            return self.answer(200, answers[self.path])
        self.answer(404, {"error": "not found"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path != "/v1/chat/completions":
            return self.answer(404, {"error": "not found"})
        with open(os.path.join(work, "chat.jsonl"), "ab") as f:
            f.write(body + b"\n")
        self.answer(200, completion)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(work, "services.port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(work, "services.port.tmp"), os.path.join(work, "services.port"))
server.serve_forever()
PY
  services_pid=$!
  wait_for "the loopback services" test -s "$work/services.port"
  services_address="127.0.0.1:$(cat "$work/services.port")"
}

# Enrols the node into the companion home below LOCALAPPDATA, starts the control plane on a
# free port and points the companion's configuration at it, with Windows paths.
start_control_plane() {
  "$devplane" enroll --companion-home "$companion" --node-id e2e-node --display-name "Jörg's PC" --region local \
    --server-url http://127.0.0.1:1 --db "$db" > /dev/null
  mkdir -p "$work/site"
  "$devplane" serve --listen 127.0.0.1:0 --db "$db" --site "$work/site" > "$work/devplane.log" 2>&1 &
  devplane_pid=$!
  wait_for "the control plane to listen" grep -q "listening on http://" "$work/devplane.log"
  devplane_address=$(sed -n 's#.*listening on http://\([0-9.:]*\).*#\1#p' "$work/devplane.log" | head -n 1)
  python3 - "$companion/config.json" "http://$devplane_address" "$(winpath "$companion")" \
    "$(winpath "$companion/node.pem")" <<'PY'
import json, sys
path, url, windows_home, key = sys.argv[1:]
config = json.load(open(path, encoding="utf-8"))
config.update(server_url=url, node_private_path=key, data_dir=windows_home)
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False)
PY
}

# The demo site and project with the control plane's address, and the work queued for the node.
queue_work() {
  local site="http://$devplane_address/site"
  (cd "$repo/scripts/demo-site" && find . -type f) | while IFS= read -r page; do
    mkdir -p "$(dirname "$work/site/$page")"
    sed "s#@SITE@#$site#g" "$repo/scripts/demo-site/$page" > "$work/site/$page"
  done
  sed "s#@SITE@#$site#g" "$repo/scripts/demo-project.json" > "$work/project.json"
  project_id=$("$devplane" add-project "$work/project.json" --db "$db" | sed -n 's/^queued project //p')
  cat > "$work/inference-task.json" <<'JSON'
{"id": "e2e-inference", "request": {"messages": [{"role": "user", "content": "Grüße aus Wine"}], "max_tokens": 8}}
JSON
  "$devplane" add-inference-task "$work/inference-task.json" --db "$db" > /dev/null
  cat > "$work/compute-task.json" <<'JSON'
{"id": "e2e-compute", "session_id": "e2e-session", "logical_step_id": "step-1", "operation": "REFERENCE_CHECKSUM",
 "shard_id": "e2e-shard-1", "request": {"text": "Jörg"}, "compute_group_id": "e2e-group",
 "assigned_shard_ids": ["e2e-shard-1"]}
JSON
  "$devplane" add-compute-task "$work/compute-task.json" --db "$db" > /dev/null
}

# ---- the Windows side ----

# The stand-ins on Wine's path, the companion's launcher and ignition script where the agent
# looks for them (their content is never run: the stand-ins answer in their place), and the
# experiment launcher, a .cmd below the user's folder.
prepare_windows_side() {
  mkdir -p "$bin" "$companion/compute"
  for name in python powershell with-env; do cp "$tools_exe" "$bin/$name.exe"; done
  echo "# run by the e2e python.exe stand-in, which answers in its place" \
    > "$companion/compute/zelk-grok1-compute-worker.py"
  echo "# run by the e2e powershell.exe stand-in, which answers in its place" \
    > "$companion/compute/Auto-ZELK-Grok1-Ignition.ps1"
  experiment_cmd="$work/Users/Jörg/e2e-experiment.cmd"
  sed 's/$/\r/' > "$experiment_cmd" <<'CMD'
@echo off
rem The experiment of the end-to-end test: --project FILE --output DIR, without network.
if not "%~1"=="--project" exit /b 2
if not "%~3"=="--output" exit /b 2
if not exist "%~2" (echo no project file at %2 1>&2 & exit /b 3)
if not "%ZELK_EXPERIMENT_NETWORK%"=="disabled" exit /b 4
> "%~4\result.json" echo {"schema":"TESSARY_E2E_EXPERIMENT_V1","project_id":"%ZELK_EXPERIMENT_PROJECT_ID%","status":"PASSED"}
> "%~4\experiment.log" echo project read from %2
echo e2e experiment of %ZELK_EXPERIMENT_PROJECT_ID% passed
exit /b 0
CMD
}

start_agent() {
  local service
  for service in BRAVE_WEB GITHUB CROSSREF ARXIV OPENALEX DOI; do
    export "ZELK_TESSARY_ENDPOINT_$service=http://$devplane_address/site/search/${service,,}"
  done
  unset ZELK_TESSARY_HOME ZELK_COMPANION_HOME
  export ZELK_TESSARY_LISTEN=127.0.0.1:0 \
    ZELK_TESSARY_EXPERIMENT_LAUNCHER="$(winpath "$experiment_cmd")" \
    ZELK_TESSARY_INFERENCE_URL="http://$services_address/v1/chat/completions" \
    ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES="http://$services_address/v1/chat/completions" \
    ZELK_TESSARY_ENDPOINT_COMPANION="http://$services_address" \
    TESSARY_E2E_LOG="$(winpath "$work/stand-ins.log")" \
    WINEPATH="$(winpath "$bin")"
  wine64 "$(winpath "$bin/with-env.exe")" "LOCALAPPDATA=$(winpath "$local_app_data")" -- "$(winpath "$agent_exe")" \
    > "$work/agent.log" 2>&1 &
  agent_pid=$!
  deadline=$((SECONDS + timeout))
}

# ---- checks ----

project_completed() {
  admin /admin/api/work "any(p.get('id') == '$project_id' and p.get('status') == 'COMPLETED' for p in d['projects'])"
}

check_research() {
  wait_for "the research project to complete" project_completed
  admin "/admin/api/reports?project_id=$project_id" "
kinds = [r['kind'] for r in d['reports']]
assert all(k in kinds for k in ('EVIDENCE', 'KNOWLEDGE', 'DATASET_CANDIDATE', 'EXPERIMENT')), kinds
datasets = [r for r in d['reports'] if r['kind'] == 'DATASET_CANDIDATE']
assert all(r['dataset_check']['passed'] for r in datasets), datasets
experiment = [r['body']['payload'] for r in d['reports'] if r['kind'] == 'EXPERIMENT'][0]
assert experiment['status'] == 'PASSED' and experiment['exit_code'] == 0, experiment
assert 'e2e experiment of $project_id passed' in experiment['summary'], experiment" || fail "the project's reports: $(cat "$work/check.txt")"
  pass "research project $project_id COMPLETED with evidence, knowledge, a dataset that checks out and a PASSED experiment"
  local result
  result=$(find "$home/experiments" -name result.json | head -n 1)
  [ -n "$result" ] && grep -q "\"project_id\":\"$project_id\"" "$result" ||
    fail "the .cmd launcher left no result.json below $home/experiments"
  pass "the .cmd experiment launcher ran through cmd.exe and wrote ${result#"$work"/}"
}

check_home() {
  [ -f "$home/state.json" ] && [ -f "$home/config.json" ] || fail "no state.json and config.json in $home"
  pass "the agent's home is %LOCALAPPDATA%\\ZELK\\Tessary below the user Jörg"
}

inference_completed() {
  admin /admin/api/work "any(t['id'] == 'e2e-inference' and t['status'] == 'COMPLETED' for t in d['tasks'])"
}

check_inference() {
  wait_for "the inference task to complete" inference_completed
  admin /admin/api/work "
t = [t for t in d['tasks'] if t['id'] == 'e2e-inference'][0]
r = t['result']
assert r['status_code'] == 200 and r['response']['choices'][0]['message']['content'] == 'Grüß Gott', r
assert r['prompt_tokens'] == 5 and r['completion_tokens'] == 3, r" || fail "the inference task's result: $(cat "$work/check.txt")"
  python3 - "$work/chat.jsonl" <<'PY' || fail "the chat server got: $(cat "$work/chat.jsonl" 2>/dev/null)"
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert len(requests) == 1, requests
assert requests[0] == {"messages": [{"role": "user", "content": "Grüße aus Wine"}], "max_tokens": 8,
                       "model": "e2e-model", "stream": False}, requests[0]
PY
  pass "inference task relayed once to the loopback chat server (model filled in, UTF-8 intact) and COMPLETED"
}

compute_completed() {
  admin /admin/api/work "any(t['id'] == 'e2e-compute' and t['status'] == 'COMPLETED' for t in d['tasks'])"
}

check_compute() {
  wait_for "a ready compute poll" admin /admin/api/nodes "
p = d['nodes'][0]['compute_polls']
assert p['polls'] > 0 and p['last_poll']['ready'] and p['last_poll']['gpu_name'] == 'E2E GPU', p"
  pass "compute worker polls, ready through the stand-in python.exe, with the companion's hardware"
  wait_for "the compute task to complete" compute_completed
  admin /admin/api/work "
r = [t for t in d['tasks'] if t['id'] == 'e2e-compute'][0]['result']
assert r['output_object_id'] == 'e2e:e2e-compute' and not r.get('error'), r
assert r['response']['operation'] == 'REFERENCE_CHECKSUM', r" || fail "the compute task's result: $(cat "$work/check.txt")"
  grep -qF "$(winpath "$companion/compute/zelk-grok1-compute-worker.py")	--task-json	-" "$work/stand-ins.log" ||
    fail "python.exe never ran the companion's launcher for a task"
  grep -qF '["e2e-shard-1"]' "$companion/compute/e2e-launcher-state.json" ||
    fail "the shard assignment did not reach the launcher"
  pass "compute task run through python.exe with the launcher's path below Jörg, after its shard was synced, and COMPLETED"
}

bootstrap_submitted() {
  python3 - "$home/state.json" <<'PY'
import json, sys
try:
    state = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    sys.exit(1)
sys.exit(0 if state.get("compute_bootstrap_phase") in ("SUBMITTED", "FAILED") else 1)
PY
}

check_bootstrap() {
  wait_for "the compute bootstrap to end" bootstrap_submitted
  python3 - "$home/state.json" <<'PY' || fail "the bootstrap's state: $(cat "$home/state.json")"
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
assert state["compute_bootstrap_phase"] == "SUBMITTED", state
assert state["compute_tensor_index_id"] and state["compute_group_bootstrap_id"], state
PY
  admin "/admin/api/messages?kind=TENSOR_INDEX" "
m = d['messages']
assert len(m) == 1, m
index = m[0]['body']['tensor_index']
assert index['checkpoint_root'] == r'$(winpath "$archive")', index
assert index['tensors'][0]['bytes'] == 123456789012345678901234567890, index" || fail "the submitted tensor index: $(cat "$work/check.txt")"
  admin /admin/api/work "len(d['compute_groups']) == 1" || fail "no compute group: $(cat "$work/check.txt")"
  pass "compute bootstrap through the stand-in powershell.exe: Tensor Index signed, submitted as written, phase SUBMITTED"
}

check_nothing_refused() {
  if grep -E "refused|internal error" "$work/devplane.log"; then fail "the control plane refused a request"; fi
  admin /admin/api/nodes "d['nodes'][0]['last_heartbeat'] is not None" || fail "no heartbeat reached the control plane"
  pass "every signed body was accepted: no refusal in the control plane's log"
}

# ---- the run ----

start_prefix
prepare_windows_side
start_services
start_control_plane
queue_work
start_agent
check_research
check_home
check_inference
check_compute
check_bootstrap
check_nothing_refused
echo "windows end to end: ${#passed[@]} checks passed in $((SECONDS - started_at)) s"
