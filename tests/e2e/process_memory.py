"""The program's processes as the system sees them: which process runs which file, and how much
memory it holds. For tests and benchmarks that drive the real program through WebKitWebDriver."""

import os
import threading
import time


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


def process_below(desktop, program):
    """The pid of the process that runs `program` (a file name, "vantrel-desktop" or
    "WebKitWebProcess") below the WebKitWebDriver that runs the program. The names of their
    threads are no guide: the program names its main thread "main"."""
    for pid in children_of(desktop.webdriver.process.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if os.path.basename(cmdline.read().split(b"\0")[0].decode()) == program:
                    return pid
        except OSError:
            pass
    raise RuntimeError(f"no process {program} found")


def status_mib(pid, field):
    """A memory figure of /proc/PID/status ("VmRSS", "VmHWM") in MiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"no {field} for process {pid}")


class PeakMemory:
    """The peak growth of a process's resident memory while the context runs: the process's own
    record of its peak (VmHWM) is reset on entry, where the system allows it, and its resident
    size is also sampled every few milliseconds. `growth` is in MiB."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w") as clear:
                clear.write("5")
            self.reset = True
        except OSError:
            self.reset = False
        self.before = status_mib(self.pid, "VmRSS")
        self.peak = self.before
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, status_mib(self.pid, "VmRSS"))
            time.sleep(0.005)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        if self.reset:
            self.peak = max(self.peak, status_mib(self.pid, "VmHWM"))
        return False

    @property
    def growth(self):
        return self.peak - self.before
