#!/usr/bin/python3
"""Start-up benchmark: time from process start to the first finished load of the local page,
and the proportional set size (PSS) of the whole process tree two seconds later, for
vantrel-desktop and, side by side, the bare reference program (one GTK window with one WebKit
view, no framework). Prints the medians of N runs each and the ratios (goal: at most 1.15).

    bench/startup.py [--runs N] [--build DIR]

Without a display it runs itself again inside a private D-Bus session and Xvfb.
"""

import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETTLE_SECONDS = 2.0
READY_TIMEOUT_SECONDS = 30.0


def children_of(pid):
    """The pids of the process's descendants, from the parent links in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The command name may hold spaces; the fields after its closing bracket are fixed.
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_ready(process):
    deadline = time.monotonic() + READY_TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        readable, _, _ = select.select([process.stdout], [], [], deadline - time.monotonic())
        if not readable:
            break
        line = process.stdout.readline()
        if not line:
            break
        if line.strip() == b"ready":
            return True
    return False


def stop_tree(process):
    for pid in [process.pid] + children_of(process.pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def measure(command):
    """One run: (milliseconds to the first finished load, PSS of the process tree in MiB)."""
    home = tempfile.mkdtemp(prefix="vantrel-startup-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
               XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache",
               NO_AT_BRIDGE="1")
    # The desktop stays on its hub (the reference ignores this file).
    settings = f"{home}/.config/com.vantrel.desktop/settings.json"
    os.makedirs(os.path.dirname(settings))
    with open(settings, "w") as file:
        file.write('{"startup_mode": "hub"}')
    try:
        started = time.monotonic()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            if not wait_ready(process):
                raise RuntimeError(f"{command[0]} did not report its first load")
            elapsed_ms = (time.monotonic() - started) * 1000.0
            time.sleep(SETTLE_SECONDS)
            tree = [process.pid] + children_of(process.pid)
            pss_mib = sum(pss_kib(pid) for pid in tree) / 1024.0
        finally:
            stop_tree(process)
        return elapsed_ms, pss_mib
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()

    if not os.environ.get("DISPLAY"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s",
                                       "-screen 0 1280x1024x24", sys.executable] + sys.argv)

    programs = {
        "vantrel-desktop": [os.path.join(args.build, "desktop", "vantrel-desktop"), "--print-ready"],
        "reference": [os.path.join(args.build, "bench", "startup_reference")],
    }
    for command in programs.values():
        measure(command)  # warm-up: file caches and font caches, not counted
    results = {name: [] for name in programs}
    for _ in range(args.runs):
        for name, command in programs.items():
            results[name].append(measure(command))

    desktop = [statistics.median(values) for values in zip(*results["vantrel-desktop"])]
    reference = [statistics.median(values) for values in zip(*results["reference"])]
    print(f"start-up, medians of {args.runs} runs each")
    print(f"{'':32}{'vantrel-desktop':>16}{'reference':>12}{'ratio':>8}")
    for label, mine, theirs in zip(["first load finished (ms)", "PSS 2 s later (MiB)"], desktop, reference):
        print(f"{label:32}{mine:16.1f}{theirs:12.1f}{mine / theirs:8.2f}")
    for name, runs in results.items():
        print(f"  {name}: " + ", ".join(f"{ms:.0f} ms / {mib:.1f} MiB" for ms, mib in runs))


if __name__ == "__main__":
    main()
