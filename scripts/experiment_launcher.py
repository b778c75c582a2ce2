#!/usr/bin/env python3
"""Reference experiment launcher for zelk-tessary.

    experiment_launcher.py --project <project.json> --output <directory>

Runs the experiment with no network at all: it starts itself again inside a user and network
namespace of its own (`unshare --user --map-root-user --net`, util-linux), where only a
loopback interface that is down exists. When that isolation cannot be set up it refuses to run
the experiment and exits with status 2. The experiment itself is small and deterministic: it
reads the project, checks that the network is really out of reach, and writes what it did into
the output directory (result.json and experiment.log). Exit status 0 means it passed.
"""

import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys

ISOLATED_MARK = "TESSARY_EXPERIMENT_ISOLATED"
REFUSED = 2


def parse_args():
    parser = argparse.ArgumentParser(description="Run a research experiment without network access.")
    parser.add_argument("--project", required=True, help="the project.json the agent wrote")
    parser.add_argument("--output", required=True, help="the directory to write results into")
    return parser.parse_args()


def refuse(message):
    print("experiment refused: " + message, file=sys.stderr)
    return REFUSED


def run_isolated(args):
    """Starts this script again in a network namespace of its own and returns its status."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return refuse("cannot isolate the experiment from the network: unshare (util-linux) is not installed")
    probe = subprocess.run([unshare, "--user", "--map-root-user", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        reason = probe.stderr.strip() or "exit status %d" % probe.returncode
        return refuse("cannot isolate the experiment from the network: " + reason)
    env = dict(os.environ, **{ISOLATED_MARK: "1"})
    command = [unshare, "--user", "--map-root-user", "--net", "--", sys.executable, os.path.abspath(__file__),
               "--project", args.project, "--output", args.output]
    return subprocess.run(command, env=env).returncode


def network_reachable():
    """Whether an outside address can be reached; inside the namespace there is no route."""
    for family, address in ((socket.AF_INET, ("192.0.2.1", 80)), (socket.AF_INET6, ("2001:db8::1", 80))):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(1)
                s.connect(address)
            return True
        except OSError:
            continue
    return False


def experiment(args):
    """The experiment proper, run only inside the namespace."""
    if network_reachable():
        return refuse("the network is reachable inside the namespace")
    with open(args.project, "rb") as f:
        raw = f.read()
    project = json.loads(raw)
    objective = project.get("objective", "")
    questions = project.get("questions") or []
    words = objective.split()
    result = {
        "schema": "TESSARY_REFERENCE_EXPERIMENT_V1",
        "project_id": project.get("id", ""),
        "project_sha256": hashlib.sha256(raw).hexdigest(),
        "network": os.environ.get("ZELK_EXPERIMENT_NETWORK", ""),
        "network_reachable": False,
        "objective_words": len(words),
        "distinct_objective_words": len({w.lower() for w in words}),
        "questions": len(questions),
        "seed_urls": len(project.get("seed_urls") or []),
        "status": "PASSED",
    }
    os.makedirs(args.output, exist_ok=True)
    with open(os.path.join(args.output, "result.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=2, sort_keys=True)
        f.write("\n")
    log = [
        "project %s read from %s" % (result["project_id"], args.project),
        "network namespace entered; outside addresses unreachable",
        "objective: %d words (%d distinct); %d questions; %d seed URLs"
        % (result["objective_words"], result["distinct_objective_words"], result["questions"], result["seed_urls"]),
        "result written to %s" % os.path.join(args.output, "result.json"),
    ]
    with open(os.path.join(args.output, "experiment.log"), "w", encoding="utf-8") as f:
        f.write("\n".join(log) + "\n")
    print("\n".join(log))
    return 0


def main():
    args = parse_args()
    if os.environ.get(ISOLATED_MARK) == "1":
        return experiment(args)
    return run_isolated(args)


if __name__ == "__main__":
    sys.exit(main())
