#!/usr/bin/env python3
"""Reference compute launcher for zelk-tessary, for a node without the Grok-1 executor.

    compute_launcher.py --probe
    compute_launcher.py --sync-shards-json -    (the assignment on standard input)
    compute_launcher.py --task-json -           (the task on standard input)

Each request prints one JSON document on standard output and exits with status 0; a usage
error exits with status 2. The launcher is honest about what it can do:

- It is ready only when the checkpoint directory it is pointed at (ZELK_COMPUTE_CHECKPOINT_DIR)
  exists; otherwise the probe says why not.
- A shard-assignment sync records the assignment in a file of its own
  (ZELK_COMPUTE_LAUNCHER_STATE, default compute-launcher-state.json beside this script) and
  answers with the shards it holds: the assigned ones when ready, none otherwise.
- A task is refused with a clear error when the launcher is not ready or the task's shard is
  not loaded. The only operation it computes is REFERENCE_CHECKSUM (the SHA-256 of the task's
  request in canonical JSON), which lets a control plane check the whole path end to end; every
  model operation is refused, since this launcher has no Grok-1 executor.
"""

import hashlib
import json
import os
import sys

VERSION = "reference-launcher 1"
CHECKSUM_OPERATION = "REFERENCE_CHECKSUM"


def checkpoint_dir():
    return os.environ.get("ZELK_COMPUTE_CHECKPOINT_DIR", "").strip()


def not_ready_reason():
    """Why the launcher cannot take tasks, or an empty text when it can."""
    path = checkpoint_dir()
    if not path:
        return ("no Grok-1 checkpoint: set ZELK_COMPUTE_CHECKPOINT_DIR to the checkpoint directory; "
                "this reference launcher has no Grok-1 executor and runs only " + CHECKSUM_OPERATION + " tasks")
    if not os.path.isdir(path):
        return "checkpoint directory " + path + " does not exist"
    return ""


def state_path():
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compute-launcher-state.json")
    return os.environ.get("ZELK_COMPUTE_LAUNCHER_STATE", "").strip() or default


def load_state():
    try:
        with open(state_path(), encoding="utf-8") as f:
            state = json.load(f)
        return state if isinstance(state, dict) else {}
    except (OSError, ValueError):
        return {}


def save_state(state):
    path = state_path()
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def loaded_shards(state):
    if not_ready_reason():
        return []
    shards = state.get("assigned_shard_ids")
    return [s for s in shards if isinstance(s, str)] if isinstance(shards, list) else []


def probe():
    reason = not_ready_reason()
    answer = {
        "ready": not reason,
        "runtime_class": "REFERENCE",
        "runtime_version": VERSION,
        "checkpoint_id": "" if reason else os.path.basename(os.path.normpath(checkpoint_dir())),
        "backends": [] if reason else ["CPU_REFERENCE"],
        "transports": [],
        "loaded_shard_ids": loaded_shards(load_state()),
    }
    if reason:
        answer["error"] = reason
    return answer


def read_input():
    document = json.loads(sys.stdin.buffer.read().decode("utf-8", "replace"))
    if not isinstance(document, dict):
        raise ValueError("standard input must hold a JSON object")
    return document


def sync():
    request = read_input()
    shards = request.get("assigned_shard_ids")
    if not isinstance(shards, list) or not all(isinstance(s, str) for s in shards):
        return {"loaded_shard_ids": [], "error": "assigned_shard_ids must be a list of texts"}
    state = {"compute_group_id": str(request.get("compute_group_id", "")), "assigned_shard_ids": shards}
    save_state(state)
    return {"loaded_shard_ids": loaded_shards(state)}


def task():
    request = read_input()
    reason = not_ready_reason()
    if reason:
        return {"error": "compute launcher not ready: " + reason}
    operation = request.get("operation", "")
    if operation != CHECKSUM_OPERATION:
        return {"error": "operation %r needs the Grok-1 executor, which this reference launcher does not have; "
                         "it runs only %s" % (operation, CHECKSUM_OPERATION)}
    shard = request.get("shard_id", "")
    if shard and shard not in loaded_shards(load_state()):
        return {"error": "shard %r is not loaded" % shard}
    canonical = json.dumps(request.get("request"), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    digest = hashlib.sha256(canonical.encode("utf-8")).hexdigest()
    return {
        "output_object_id": "sha256:" + digest,
        "response": {"operation": CHECKSUM_OPERATION, "request_sha256": digest},
        "finish_reason": "reference",
    }


REQUESTS = {("--probe",): probe, ("--sync-shards-json", "-"): sync, ("--task-json", "-"): task}


def main(argv):
    handler = REQUESTS.get(tuple(argv))
    if handler is None:
        sys.stderr.write(__doc__)
        return 2
    try:
        answer = handler()
    except (OSError, ValueError) as e:
        sys.stderr.write("compute launcher: %s\n" % e)
        return 1
    sys.stdout.write(json.dumps(answer) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
