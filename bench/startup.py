#!/usr/bin/python3
"""Start-up benchmark: vantrel-desktop (on its hub) beside the bare reference program (one GTK
window with one WebKit view and the same engine settings, no framework), run in turns in one
session so that the machine's load falls on both alike.

Beside the two it runs the reference with the desktop's own page ("bare, same page": the page's
files as they are, its commands answered in the page), to tell the engine's work for the page's
content from the program's own. For each program it prints the medians of N runs of three
figures and their ratios to the reference:
  first load finished   process start to the first finished page load
  content painted       process start to the page's content painted: for vantrel-desktop the
                        hub drawn with the settings, for the reference its page; both reported
                        by the page right after the frame that painted it (an animation frame
                        callback, then a timer) and timed on arrival in the program's main
                        process
  PSS 2 s later         proportional set size of the whole process tree, 2 s after the paint
and, as a fourth figure, the tree's private dirty memory (the heap, stacks and every page the
processes wrote), which unlike PSS does not depend on how many other processes on the machine
map the same libraries. Then the start-up timeline of
each: the median time from process start of every mark the programs record when
VANTREL_STARTUP_MARKS is set, and the memory of each process of the tree.

    bench/startup.py [--runs N] [--build DIR] [--before DIR] [--smoke]

--smoke starts each program once, without the warm-up: a check that the benchmark runs, whose
figures mean nothing.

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
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from process_memory import children_of

SETTLE_SECONDS = 2.0
READY_TIMEOUT_SECONDS = 30.0


class Program:
    def __init__(self, name, command, painted_mark):
        self.name = name
        self.command = command
        self.painted_mark = painted_mark
        self.runs = []  # (marks {name: ms from start, first of each}, {process name: (PSS, dirty) MiB})


def memory_mib(pid):
    """(PSS, private dirty memory) of the process in MiB."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Private_Dirty"):
                    fields[name] = int(rest.split()[0]) / 1024.0
    except OSError:
        pass
    return fields.get("Pss", 0.0), fields.get("Private_Dirty", 0.0)


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def read_marks(process, started_ns, marks, wanted):
    """Reads "mark NAME NS" lines into `marks` (ms from `started_ns`, first of each name)
    until every name in `wanted` has come; False on a timeout or an early end. Reads the pipe
    itself, unbuffered: lines that arrive together must not wait in a buffer that select()
    does not see."""
    deadline = time.monotonic() + READY_TIMEOUT_SECONDS
    pending = b""
    while not wanted <= marks.keys():
        readable, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not readable:
            return False
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            return False
        *lines, pending = (pending + chunk).split(b"\n")
        for line in lines:
            text = line.decode(errors="replace").strip()
            if text.startswith("mark "):
                name, ns = text[5:].rsplit(" ", 1)
                marks.setdefault(name, (int(ns) - started_ns) / 1e6)
    return True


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


def measure(program):
    home = tempfile.mkdtemp(prefix="vantrel-startup-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
               XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache",
               NO_AT_BRIDGE="1", VANTREL_STARTUP_MARKS="1")
    # The desktop stays on its hub (the reference ignores this file).
    settings = f"{home}/.config/com.vantrel.desktop/settings.json"
    os.makedirs(os.path.dirname(settings))
    with open(settings, "w") as file:
        file.write('{"startup_mode": "hub"}')
    marks = {}
    try:
        started_ns = time.monotonic_ns()
        process = subprocess.Popen(program.command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            if not read_marks(process, started_ns, marks, {"load finished", program.painted_mark}):
                raise RuntimeError(f"{program.name} did not report its first load and paint: {marks}")
            time.sleep(SETTLE_SECONDS)
            memory = {}
            for pid in [process.pid] + children_of(process.pid):
                name = process_name(pid)
                pss, private = memory_mib(pid)
                before = memory.get(name, (0.0, 0.0))
                memory[name] = (before[0] + pss, before[1] + private)
        finally:
            stop_tree(process)
        return marks, memory
    finally:
        shutil.rmtree(home, ignore_errors=True)


def figures(program):
    """Per run: (first load finished ms, content painted ms, PSS MiB, private dirty MiB)."""
    return [(marks["load finished"], marks[program.painted_mark], sum(pss for pss, _ in memory.values()),
             sum(private for _, private in memory.values())) for marks, memory in program.runs]


def print_timeline(program):
    names = {}
    for marks, _ in program.runs:
        for name in marks:
            names.setdefault(name, [])
    for marks, _ in program.runs:
        for name, values in names.items():
            if name in marks:
                values.append(marks[name])
    print(f"\n{program.name}: start-up timeline, ms from process start (median, min-max of runs that had it)")
    rows = sorted(names.items(), key=lambda item: statistics.median(item[1]))
    for name, values in rows:
        print(f"  {statistics.median(values):8.1f}  {min(values):7.1f}-{max(values):<7.1f} {name}")
    processes = {}
    for _, memory in program.runs:
        for name, mib in memory.items():
            processes.setdefault(name, []).append(mib)
    print("  memory by process, MiB PSS / private dirty (medians): " +
          ", ".join(f"{name} {statistics.median(p for p, _ in values):.1f} / "
                    f"{statistics.median(u for _, u in values):.1f}" for name, values in sorted(processes.items())))


def ratios(label, index, subject, base):
    """One row: the medians' ratio of `subject` to `base` and the range of the per-round ratios."""
    a = statistics.median(run[index] for run in figures(subject))
    b = statistics.median(run[index] for run in figures(base))
    per_round = [x[index] / y[index] for x, y in zip(figures(subject), figures(base))]
    return f"{a / b:8.2f} ({min(per_round):.2f}-{max(per_round):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--before", metavar="BUILD",
                        help="also run the vantrel-desktop of another build folder, e.g. an earlier version")
    parser.add_argument("--smoke", action="store_true", help="one run, no warm-up: does the benchmark run at all")
    args = parser.parse_args()
    if args.smoke:
        args.runs = 1

    if not os.environ.get("DISPLAY"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s",
                                       "-screen 0 1280x1024x24", sys.executable] + sys.argv)

    reference_program = os.path.join(args.build, "bench", "startup_reference")
    desktop = Program("vantrel-desktop", [os.path.join(args.build, "desktop", "vantrel-desktop")], "hub drawn")
    same_page = Program("bare, same page", [reference_program, "--page", os.path.join(ROOT, "desktop", "pages")],
                        "hub drawn")
    reference = Program("reference", [reference_program], "first paint")
    programs = [desktop, same_page, reference]
    if args.before:
        programs.insert(1, Program("before", [os.path.join(args.before, "desktop", "vantrel-desktop")], "hub drawn"))
    for program in programs if not args.smoke else []:
        measure(program)  # warm-up: file caches, font caches and the keychain daemon, not counted
    for round_number in range(args.runs):
        # In turns, the order reversed every round: a drift of the machine's speed hits all alike.
        for program in programs if round_number % 2 == 0 else reversed(programs):
            program.runs.append(measure(program))

    print(f"start-up, medians of {args.runs} runs each, the programs in turns")
    print(f"{'':24}" + "".join(f"{program.name:>17}" for program in programs) +
          "   ratio to reference (per round)" + "".join(f"  {p.name} ÷ reference" for p in programs[1:-1]))
    labels = ["first load finished (ms)", "content painted (ms)", "PSS 2 s later (MiB)", "private dirty (MiB)"]
    for index, label in enumerate(labels):
        medians = "".join(f"{statistics.median(run[index] for run in figures(p)):17.1f}" for p in programs)
        print(f"{label:24}{medians}   {ratios(label, index, desktop, reference)}" +
              "".join(f"  {ratios(label, index, p, reference)}" for p in programs[1:-1]))
    print("\"bare, same page\" is the reference window showing the desktop's own page with its commands\n"
          "answered in the page: its excess over the reference is the engine's work for the page's content.")
    for program in programs:
        print_timeline(program)


if __name__ == "__main__":
    main()
