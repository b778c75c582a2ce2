#!/usr/bin/env bash
# The admin page under load beside a working node: four design artifacts, each carrying a mesh
# of a million triangles (a 50 MB binary STL, 66.7 MB once in Base64), are written into the
# control plane's database as an earlier version stored them (no picture kept), then four
# clients load the admin page over and over, all at once, while one node sends a signed
# heartbeat every 200 ms. Prints the admin page's load time (the first loads apart: they may
# draw the pictures the database does not hold yet) and the heartbeats' latency (median and
# max) and the control plane's peak memory. Goal: pages under 1 s, heartbeats under 100 ms.
# Usage: bench/devplane_admin_load.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
seconds=${2:-60}
work=$(mktemp -d)
devplane=
trap '[ -n "$devplane" ] && kill "$devplane" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
source bench/lib.sh

serve_devplane bench-node
until grep -q "listening on" "$work/devplane.log" 2>/dev/null; do sleep 0.05; done

python3 - "$work/devplane.db" <<'PY'
import base64, json, sqlite3, struct, sys
faces = 1_000_000
row = bytearray(50)
stl = bytearray(80) + struct.pack("<I", faces)
for i in range(faces):
    x, y = float(i % 1000), float(i // 1000)
    struct.pack_into("<12x9f", row, 0, x, y, 0, x + 0.8, y, 0, x, y + 0.8, 0)
    stl += row
mesh = base64.b64encode(bytes(stl)).decode()
db = sqlite3.connect(sys.argv[1])
for n in range(1, 5):
    payload = {"project_id": "bench-design", "name": f"Grid {n}", "geometry_validation_status": "MESH_VALIDATED",
               "files": [{"name": f"grid-{n}.stl", "mime_type": "model/stl", "data_base64": mesh}]}
    body = json.dumps({"schema": "ZELK_TESSARY_REPORT_V1", "node_id": "bench-node", "sequence": n,
                       "timestamp": "2026-01-01T00:00:00Z", "kind": "DESIGN_ARTIFACT", "payload": payload},
                      separators=(",", ":"))
    # Sequence numbers are kept shifted by 2^63 (signed columns); this node's heartbeats use others.
    db.execute("INSERT INTO messages (node_id, sequence, kind, report, project_id, object_id, timestamp, signature, "
               "received_at, body) VALUES ('bench-node', ?, 'DESIGN_ARTIFACT', 1, 'bench-design', '', "
               "'2026-01-01T00:00:00Z', ?, '2026-01-01T00:00:00Z', ?)",
               (n - 2**63, bytes([n]) * 64, body.encode()))
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")  # not left for the first heartbeat to copy
PY

python3 - "$plane" "$work/companion" "$seconds" <<'PY'
import base64, datetime, http.client, json, statistics, sys, threading, time
from cryptography.hazmat.primitives.serialization import load_pem_private_key
plane, companion, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
host, port = plane.split(":")
config = json.load(open(f"{companion}/config.json"))
key = load_pem_private_key(open(f"{companion}/node.pem", "rb").read(), None)

def request(method, path, body=None, headers={}):
    connection = http.client.HTTPConnection(host, int(port), timeout=600)
    started = time.monotonic()
    connection.request(method, path, body, headers)
    answer = connection.getresponse()
    answer.read()
    connection.close()
    if answer.status != 200:
        raise SystemExit(f"{method} {path}: HTTP {answer.status}")
    return time.monotonic() - started

first, pages, beats = [], [], []  # beats: (sent when the first loads were done, latency)
end = time.monotonic() + seconds

def load_pages():
    first.append(request("GET", "/"))
    while time.monotonic() < end:
        pages.append(request("GET", "/"))

def heartbeat():
    sequence = 1000
    while time.monotonic() < end:
        sequence += 1
        body = {"schema": "ZELK_TESSARY_REPORT_V1", "node_id": "bench-node", "sequence": sequence,
                "timestamp": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
                "kind": "HEARTBEAT", "payload": {"status": "ONLINE"}}
        canonical = json.dumps(body, sort_keys=True, separators=(",", ":")).encode()
        body["signature_b64"] = base64.b64encode(key.sign(canonical)).decode()
        after_first = len(first) == 4
        beats.append((after_first, request("POST", "/api/v1/tessary/heartbeat", json.dumps(body),
                                           {"Authorization": f"Bearer {config['auth_token']}",
                                            "Content-Type": "application/json"})))
        time.sleep(0.2)

threads = [threading.Thread(target=load_pages) for _ in range(4)] + [threading.Thread(target=heartbeat)]
for t in threads: t.start()
for t in threads: t.join()
ms = lambda s: f"{s * 1000:.0f} ms"
print(f"admin page, first loads (4 at once): max {ms(max(first))}")
if pages:
    print(f"admin page, later loads ({len(pages)}, 4 at once): median {ms(statistics.median(pages))}, max {ms(max(pages))}")
for label, part in (("during the first loads", False), ("after them", True)):
    latencies = [latency for after_first, latency in beats if after_first == part]
    if latencies:
        print(f"heartbeat {label} ({len(latencies)} sent): median {ms(statistics.median(latencies))}, "
              f"max {ms(max(latencies))}")
PY
echo "control plane peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$devplane/status")"
uptime
