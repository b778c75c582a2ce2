#!/usr/bin/env python3
"""Reference experiment launcher for zelk-tessary.

    experiment_launcher.py --project <project.json> --output <directory>

Runs the experiment with no network and nothing of the host to talk to: it starts itself again
in a bubblewrap sandbox (`bwrap`, Debian's bubblewrap package) with every namespace of its own,
the root file system read-only, a private /tmp and /run (so the host's UNIX sockets are out of
reach), and only the output directory writable. Where bubblewrap is missing it says so and falls
back to `unshare --user --map-root-user --net` (util-linux), which takes the network away but
leaves filesystem UNIX sockets reachable. When neither can be set up it refuses to run the
experiment and exits with status 2.

The experiment itself is small and deterministic: it reads the project, checks that nothing
outside is reachable (documentation addresses, and each endpoint named in
ZELK_EXPERIMENT_CHECK_ENDPOINTS: comma-separated host:port or unix:/path, for an operator who
wants a local service of theirs checked too), and writes what it did into the output directory
(result.json and experiment.log). Exit status 0 means it passed.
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


def bubblewrap_prefix(bwrap, args):
    """The bwrap command line that runs a program in the sandbox."""
    script = os.path.abspath(__file__)
    project = os.path.abspath(args.project)
    output = os.path.abspath(args.output)
    return [bwrap, "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
            "--ro-bind", "/", "/", "--tmpfs", "/tmp", "--tmpfs", "/run", "--dev", "/dev", "--proc", "/proc",
            "--ro-bind", script, script, "--ro-bind", project, project, "--bind", output, output, "--"]


def unshare_prefix(unshare, args):
    return [unshare, "--user", "--map-root-user", "--net", "--"]


def isolation(args):
    """The command prefix that isolates the experiment, or the reason none can."""
    for tool, prefix in (("bwrap", bubblewrap_prefix), ("unshare", unshare_prefix)):
        path = shutil.which(tool)
        if path is None:
            continue
        if tool == "unshare":
            print("experiment launcher: bubblewrap (bwrap) is not installed; falling back to unshare, which takes "
                  "the network away but leaves the host's UNIX sockets reachable", file=sys.stderr)
        os.makedirs(args.output, exist_ok=True)  # bound into the sandbox, so it must exist
        command = prefix(path, args)
        probe = subprocess.run(command + ["true"], capture_output=True, text=True)
        if probe.returncode == 0:
            return command, None
        reason = probe.stderr.strip() or "exit status %d" % probe.returncode
        return None, "%s: %s" % (tool, reason)
    return None, "neither bubblewrap (bwrap) nor unshare (util-linux) is installed"


def run_isolated(args):
    """Starts this script again in a sandbox of its own and returns its status."""
    command, problem = isolation(args)
    if command is None:
        return refuse("cannot isolate the experiment: " + problem)
    env = dict(os.environ, **{ISOLATED_MARK: "1"})
    command += [sys.executable, os.path.abspath(__file__), "--project", args.project, "--output", args.output]
    return subprocess.run(command, env=env).returncode


def endpoints_to_check():
    """(family, address) pairs that must be out of reach inside the sandbox."""
    endpoints = [(socket.AF_INET, ("192.0.2.1", 80)), (socket.AF_INET6, ("2001:db8::1", 80))]
    for item in os.environ.get("ZELK_EXPERIMENT_CHECK_ENDPOINTS", "").split(","):
        item = item.strip()
        if item.startswith("unix:"):
            endpoints.append((socket.AF_UNIX, item[len("unix:"):]))
        elif item:
            host, _, port = item.rpartition(":")
            endpoints.append((socket.AF_INET6 if ":" in host else socket.AF_INET, (host.strip("[]"), int(port))))
    return endpoints


def reachable_endpoints():
    """The endpoints that answer a connection; inside the sandbox there should be none."""
    reached = []
    for family, address in endpoints_to_check():
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(1)
                s.connect(address)
            reached.append(address if isinstance(address, str) else "%s:%d" % address)
        except OSError:
            continue
    return reached


def experiment(args):
    """The experiment proper, run only inside the sandbox."""
    reached = reachable_endpoints()
    if reached:
        return refuse("reachable inside the sandbox: " + ", ".join(reached))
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
        "sandbox entered; outside addresses unreachable",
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
