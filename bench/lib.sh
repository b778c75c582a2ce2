# Shared by the bench scripts (sourced): a free loopback port, and the reference control plane
# serving one enrolled node. The caller sets build and work.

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
