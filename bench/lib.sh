# Shared by the bench scripts (sourced): a free loopback port, the reference control plane
# serving one enrolled node, a chat backend and an agent relaying to it. The caller sets build
# and work.

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Enrols node $1 into $work/companion and serves a control plane for it on a free port, with
# its database in $work/devplane.db and its log in $work/devplane.log; sets plane (HOST:PORT)
# and devplane (its process id).
serve_devplane() {
  plane="127.0.0.1:$(port)"
  "$build/tessary-devplane" enroll --companion-home "$work/companion" --node-id "$1" \
    --server-url "http://$plane" --db "$work/devplane.db" > /dev/null
  "$build/tessary-devplane" serve --listen "$plane" --db "$work/devplane.db" 2> "$work/devplane.log" &
  devplane=$!
}

# Installs the reference compute launcher where the companion in $work/companion keeps its
# default launcher.
install_compute_launcher() {
  mkdir -p "$work/companion/compute"
  install -m 0700 scripts/compute_launcher.py "$work/companion/compute/zelk-grok1-compute-worker.py"
}

# Starts bench/chat_backend.py, answering after 1 ms, on a free port; sets backend_port and
# backend (its process id).
start_chat_backend() {
  backend_port=$(port)
  python3 "$(dirname "${BASH_SOURCE[0]}")/chat_backend.py" "$backend_port" 1 > /dev/null 2>&1 &
  backend=$!
}

# Starts an agent whose home is $1/home and whose companion is $1/companion, relaying inference
# tasks to the backend on port $2, its log in $1/agent.log; sets agent (its process id).
start_relaying_agent() {
  ZELK_TESSARY_HOME="$1/home" ZELK_COMPANION_HOME="$1/companion" ZELK_TESSARY_LISTEN="127.0.0.1:$(port)" \
    ZELK_TESSARY_INFERENCE_URL="http://127.0.0.1:$2/v1/chat/completions" \
    "$build/zelk-tessary" 2> "$1/agent.log" &
  agent=$!
}
