"""The running program as the system sees it, read from /proc: its process, found under the
WebKitWebDriver that started it, and the names of the process and its threads."""

import os


def children(pid):
    """The ids of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read()
        except OSError:
            continue
        # "pid (name) state ppid ...": the name may hold spaces and parentheses.
        if int(fields[fields.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


def program_pid(desktop):
    """The id of the program that the Desktop's WebKitWebDriver started, found by its file
    (not by its name, which is what the tests look at)."""
    binary = os.path.realpath(desktop.binary)
    for pid in children(desktop.webdriver.process.pid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == binary:
                return pid
        except OSError:
            pass
    raise RuntimeError(f"no process of {binary} under WebKitWebDriver")


def process_name(pid):
    """The process's name, as `ps`, `top` and `killall` read it."""
    with open(f"/proc/{pid}/comm") as comm:
        return comm.read().rstrip("\n")


def thread_names(pid):
    """The names of the threads of `pid`."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.append(comm.read().rstrip("\n"))
        except OSError:
            pass  # the thread has ended meanwhile
    return names
