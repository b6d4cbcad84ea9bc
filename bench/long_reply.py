#!/usr/bin/python3
"""Long-reply benchmark: a long streamed reply in the classic chat of the real program
(vantrel-desktop --automation, driven through WebKitWebDriver) against the test service, which
streams N "delta" events of B bytes of text each (default 20,000 of 50 bytes: 1 MB).

    bench/long_reply.py [--deltas N] [--bytes B] [--rate R] [--flood-mb M] [--timeout S]
                        [--only unpaced|paced|stop|flood] [--smoke]

The program and the test service are those of the build folder VANTREL_BUILD_DIR (else ./build).
Five replies, each in a new conversation:
  unpaced        the deltas at once: as fast as the socket takes them;
  paced          R deltas a second (default 1,000: 20 s of delivery);
  stop, unpaced  and stop, paced: the same with a real click on "停止" (an X pointer event from
                 xdotool), unpaced once half of the text is on screen, paced once half of it has
                 been delivered;
  flood          M megabytes (default 40) at once, in deltas of 200 bytes.
Printed for each: the time from the first delta reaching the page to the last character being
painted, and from the last delta reaching the page to it; the longest gap between painted frames
meanwhile (requestAnimationFrame times recorded in the page); the page's main-thread time (the
CPU time of the web process's main thread, read from /proc) per 1,000 deltas while the first
10 % and while the last 10 % of the reply were put on screen; for the stops, the time from the
click to "发送" being painted again (the stop shown) and how much text appeared once the click
had reached the page; for the flood, the peak growth of the resident memory of the program's
own (UI) process and of the web process while it streamed, and the UI process's memory once the
page has been left.
Goals: longest frame gap under 50 ms; the unpaced reply painted within 1.5 s of its last delta;
the per-delta cost at the end within 1.5 times the cost at the start; the paced reply painted
within 0.5 s of its delivery time; the stop shown within 100 ms; the UI process's peak growth
during the flood under 32 MiB, whatever the flood's size. A reply that is not on screen within
--timeout seconds (default 300) is reported as such with what it had painted.

--smoke runs every reply with tiny sizes in a few seconds, to show that the benchmark itself
works (CTest runs it so); its figures mean nothing. It fails when a reply does not end complete.

Without a display or a D-Bus session it runs itself again inside a private D-Bus session and
Xvfb; the keychain is a gnome-keyring of a temporary home.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

from session import run_in_session

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from process_memory import PeakMemory, process_below, status_mib

FRAME_GAP_GOAL_MS = 50.0
COST_RATIO_GOAL = 1.5
PACED_SLACK_GOAL_MS = 500.0
STOP_GOAL_MS = 100.0
AFTER_LAST_DELTA_GOAL_MS = 1500.0
FLOOD_GROWTH_GOAL_MIB = 32.0
FLOOD_DELTA_BYTES = 200


def now_ms():
    return time.time() * 1000.0


class MainThreadClock:
    """Samples the CPU time of a process's main thread (from /proc/PID/task/PID/schedstat, in
    nanoseconds) every millisecond or so, on a thread of its own, while running."""

    def __init__(self, pid):
        self.path = f"/proc/{pid}/task/{pid}/schedstat"
        self.samples = []  # [wall ms, CPU ms]
        self.running = False

    def read(self):
        with open(self.path) as stat:
            return int(stat.read().split()[0]) / 1e6

    def __enter__(self):
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def run(self):
        while self.running:
            self.samples.append((now_ms(), self.read()))
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        return False

    def at(self, moment):
        """The CPU time at `moment`, interpolated between the samples around it."""
        samples = self.samples
        low, high = 0, len(samples) - 1
        if moment <= samples[0][0]:
            return samples[0][1]
        if moment >= samples[-1][0]:
            return samples[-1][1]
        while high - low > 1:
            middle = (low + high) // 2
            if samples[middle][0] <= moment:
                low = middle
            else:
                high = middle
        (t0, c0), (t1, c1) = samples[low], samples[high]
        return c0 + (c1 - c0) * (moment - t0) / (t1 - t0) if t1 > t0 else c0


def shown_by(applied, chars):
    """The time at which `chars` characters were on screen, from the page's [time, characters]
    records."""
    return next(time for time, count in applied if count >= chars)


def calibrate_pointer(desktop):
    """The offset of the page's coordinates on the screen, from one pointer movement."""
    import page_timing

    driver = desktop.driver
    for x, y in ((600, 500), (620, 520)):
        driver.execute_script("window.__timing.pointer = null;")
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            (pointer,) = page_timing.read(driver, "pointer")
            if pointer:
                return x - pointer[0], y - pointer[1]
            time.sleep(0.05)
    raise RuntimeError("the page saw no pointer movement from xdotool")


class Bench:
    def __init__(self, desktop, service, args):
        self.desktop = desktop
        self.service = service
        self.args = args
        self.driver = desktop.driver
        self.ui_process = process_below(desktop, "vantrel-desktop")
        self.web_process = process_below(desktop, "WebKitWebProcess")
        self.offset = None

    def progress(self):
        """Deltas arrived, characters of the first delta and characters on screen so far, and
        the button's labels since the reply began (a small answer: polling must not load the
        page it measures)."""
        return self.driver.execute_script(
            """const t = window.__timing;
               return [t.arrivals.length, t.arrivals.length ? t.arrivals[0][1] : 0, t.added,
                       t.labels.map((entry) => entry[1])];""")

    def reply(self, name, rate, stop_at_half=False, deltas=None, size=None):
        """Streams one reply of `deltas` deltas of `size` bytes (by default those of the
        arguments) and returns its figures as a dict."""
        import page_timing
        from harness import By
        from selenium.webdriver.common.keys import Keys

        driver, args = self.driver, self.args
        deltas = deltas or args.deltas
        size = size or args.bytes
        driver.find_element(By.XPATH, "//button[text()='＋ 新对话']").click()
        self.service.script_reply("POST", "/api/v1/chat", {"steps": [
            {"write": 'event: meta\ndata: {"conversation_id": 0}\n\n'},
            {"deltas": deltas, "bytes": size, "per_second": rate}]})
        box = driver.find_element(By.CSS_SELECTOR, ".composer textarea")
        button = driver.find_element(By.CSS_SELECTOR, ".composer button")
        if stop_at_half:
            if self.offset is None:
                self.offset = calibrate_pointer(self.desktop)
            rect = driver.execute_script("return arguments[0].getBoundingClientRect().toJSON();", button)
            subprocess.run(["xdotool", "mousemove", str(round(rect["x"] + rect["width"] / 2 + self.offset[0])),
                            str(round(rect["y"] + rect["height"] / 2 + self.offset[1]))], check=True)
        page_timing.reset(driver)

        figures = {"name": name}
        clicked_at = []  # when xdotool clicked

        def click():
            if not clicked_at:
                clicked_at.append(now_ms())
                subprocess.run(["xdotool", "click", "1"], check=True)

        deadline = time.monotonic() + args.timeout
        # The memory is watched while the reply streams, not while its records are read: a long
        # reply's records pass through the program as a script's answer of many megabytes.
        ui_memory, web_memory = PeakMemory(self.ui_process), PeakMemory(self.web_process)
        with MainThreadClock(self.web_process) as clock, ui_memory, web_memory:
            box.send_keys(name, Keys.ENTER)
            # A paced reply is half delivered after half its time, whether or not the page keeps
            # up; the click comes then, from a timer that a busy page cannot hold up.
            timer = threading.Timer(deltas / 2 / rate, click) if stop_at_half and rate else None
            if timer:
                timer.start()
            while time.monotonic() < deadline:
                arrived, delta_chars, shown, labels = self.progress()
                if labels[-2:] == ["停止", "发送"]:
                    break
                # Unpaced, the click comes once half the text is on screen (all deltas have the
                # same length).
                if stop_at_half and not rate and arrived and shown >= deltas * delta_chars / 2:
                    click()
                time.sleep(0.1)
            else:
                figures["unfinished"] = True
            if timer:
                timer.cancel()
            time.sleep(0.3)  # a few more frames, and the text that still arrives after the stop
        clicked = clicked_at[0] if clicked_at else None
        frames, painted, arrivals, applied, labels, clicks = page_timing.read(
            driver, "frames", "painted", "arrivals", "applied", "labels", "clicks")

        figures["ui_growth_mib"] = ui_memory.growth
        figures["web_growth_mib"] = web_memory.growth
        if not arrivals:
            figures["unfinished"] = True
            return figures
        first = arrivals[0][0]
        total_chars = arrivals[-1][1]
        expected_deltas = deltas
        deltas = len(arrivals)
        end_of_text = applied[-1][0] if applied else first
        last_painted = page_timing.first_after(painted, end_of_text) or painted[-1]
        figures["deltas"] = deltas
        figures["complete"] = (deltas == expected_deltas and bool(applied) and applied[-1][1] >= total_chars
                               and self.shown_text_length() == total_chars)
        figures["total_ms"] = last_painted - first
        figures["after_last_ms"] = last_painted - arrivals[-1][0]
        figures["frame_gap_ms"] = page_timing.longest_gap(frames, first, last_painted)

        # Main-thread time per 1,000 deltas while the first tenth of the text went on screen
        # (from the first delta's arrival) and while the last tenth did (up to its painting).
        tenth = max(1, deltas // 10)
        per_delta = total_chars / deltas
        if figures["complete"]:
            first_tenth = clock.at(shown_by(applied, tenth * per_delta)) - clock.at(first)
            last_tenth = clock.at(last_painted) - clock.at(shown_by(applied, (deltas - tenth) * per_delta))
            figures["first_cost_ms"] = first_tenth * 1000 / tenth
            figures["last_cost_ms"] = last_tenth * 1000 / tenth
        if clicked is not None:
            clicked_in_page = page_timing.first_after(clicks, clicked)
            sent_again = next((time for time, label in labels if label == "发送" and time >= clicked), None)
            shown_at = page_timing.first_after(painted, sent_again) if sent_again else None
            figures["stop_ms"] = shown_at - clicked if shown_at else None
            figures["click_ms"] = clicked_in_page - clicked if clicked_in_page else None
            figures["shown_at_stop"] = chars_at(applied, clicked) / per_delta / deltas
            figures["text_after_stop"] = applied[-1][1] - chars_at(applied, clicked_in_page or clicked)
        return figures

    def shown_text_length(self):
        """The characters of the last reply's bubble."""
        return self.driver.execute_script(
            'return [...document.querySelectorAll(".msgs .msg.assistant")].pop().textContent.length;')

    def leave_page(self):
        """Reloads the page, waits for its chat view, and answers the UI process's resident memory
        (MiB) once the page has been left: the program gives memory back when the main loop is
        idle, so it is read when it no longer falls."""
        import page_timing
        from harness import By

        self.driver.refresh()
        self.desktop.wait_for_element(By.CSS_SELECTOR, ".composer")
        page_timing.install(self.driver)
        readings = [status_mib(self.ui_process, "VmRSS")]
        for _ in range(50):
            time.sleep(0.1)
            readings.append(status_mib(self.ui_process, "VmRSS"))
            if len(readings) > 10 and readings[-1] >= readings[-10]:
                break
        return readings[-1]


def chars_at(applied, moment):
    """The characters on screen at `moment`, from the page's [time, characters] records."""
    shown = 0
    for time, count in applied:
        if time > moment:
            break
        shown = count
    return shown


def verdict(value, goal):
    return "met" if value is not None and value < goal else "NOT met"


def report(figures, rate):
    name = figures["name"]
    if figures.get("unfinished") and "total_ms" not in figures:
        print(f"{name}: nothing reached the page")
        return
    print(f"{name}: {figures['deltas']} deltas reached the page"
          + ("" if figures["complete"] or "stop_ms" in figures else ", NOT all of them on screen in time"))
    print(f"  first delta to last character painted {figures['total_ms'] / 1000:8.2f} s", end="")
    if rate and "stop_ms" not in figures:
        slack = figures["total_ms"] - (figures["deltas"] - 1) * 1000 / rate
        print(f"  ({slack:+.0f} ms beyond its delivery; goal < {PACED_SLACK_GOAL_MS:.0f} ms: "
              f"{verdict(slack, PACED_SLACK_GOAL_MS)})")
    else:
        print()
    if not rate and "stop_ms" not in figures:
        after = figures["after_last_ms"]
        goal = (f"  (goal < {AFTER_LAST_DELTA_GOAL_MS:.0f} ms: {verdict(after, AFTER_LAST_DELTA_GOAL_MS)})"
                if name == "unpaced" else "")
        print(f"  last delta to last character painted  {after:8.0f} ms{goal}")
    print(f"  longest gap between painted frames     {figures['frame_gap_ms']:8.1f} ms"
          f"  (goal < {FRAME_GAP_GOAL_MS:.0f} ms: {verdict(figures['frame_gap_ms'], FRAME_GAP_GOAL_MS)})")
    if name == "flood":
        print(f"  peak growth of the UI process          {figures['ui_growth_mib']:8.1f} MiB"
              f"  (goal < {FLOOD_GROWTH_GOAL_MIB:.0f} MiB: {verdict(figures['ui_growth_mib'], FLOOD_GROWTH_GOAL_MIB)})")
        print(f"  peak growth of the web process         {figures['web_growth_mib']:8.1f} MiB")
        if "left_mib" in figures:
            print(f"  UI process once the page was left      {figures['left_mib']:8.1f} MiB"
                  f" (before the flood {figures['ui_before_mib']:.1f} MiB)")
    if "first_cost_ms" in figures:
        ratio = figures["last_cost_ms"] / figures["first_cost_ms"]
        print(f"  main-thread time per 1,000 deltas      {figures['first_cost_ms']:8.1f} ms in the first 10 %,"
              f" {figures['last_cost_ms']:.1f} ms in the last 10 %"
              f"  (ratio {ratio:.2f}; goal <= {COST_RATIO_GOAL}: {verdict(ratio, COST_RATIO_GOAL + 1e-9)})")
    if "stop_ms" in figures:
        stop = figures["stop_ms"]
        print(f"  click on 停止 at {figures['shown_at_stop'] * 100:.0f} % of the text to the stop shown "
              + (f"{stop:6.1f} ms" if stop is not None else "never")
              + f"  (goal < {STOP_GOAL_MS:.0f} ms: {verdict(stop, STOP_GOAL_MS)})")
        if figures["click_ms"] is not None:
            print(f"  the click reached the page after {figures['click_ms']:.0f} ms;"
                  f" {figures['text_after_stop']} characters appeared after that")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deltas", type=int, default=20000)
    parser.add_argument("--bytes", type=int, default=50)
    parser.add_argument("--rate", type=int, default=1000, help="deltas a second of the paced replies")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds one reply may take")
    parser.add_argument("--flood-mb", type=float, default=40.0, help="megabytes of the flood")
    parser.add_argument("--only", choices=["unpaced", "paced", "stop", "flood"], help="run one of the replies")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: does the benchmark run at all")
    args = parser.parse_args()
    if args.smoke:
        args.deltas, args.rate, args.flood_mb, args.timeout = 200, 400, 1.0, 120.0

    run_in_session()

    import page_timing
    from harness import By, Desktop, Keychain, PrivateHome, TestService

    home = PrivateHome()
    try:
        with Keychain(home), TestService() as service:
            home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
            with Desktop(home) as desktop:
                driver = desktop.driver
                driver.set_script_timeout(args.timeout)
                desktop.wait_for_element(By.CSS_SELECTOR, ".login")
                if desktop.invoke("login", {"username": "alice", "password": "secret"})[0] != "ok":
                    raise RuntimeError("login failed")
                driver.refresh()
                desktop.wait_for_element(By.CSS_SELECTOR, ".composer")
                page_timing.install(driver)
                print(f"{args.deltas} deltas of {args.bytes} bytes; paced: {args.rate} a second; flood: "
                      f"{args.flood_mb:g} MB in deltas of {FLOOD_DELTA_BYTES} bytes; "
                      f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs"
                      + (" (smoke run: the figures mean nothing)" if args.smoke else ""))
                bench = Bench(desktop, service, args)
                flood_deltas = max(1, round(args.flood_mb * 1e6 / FLOOD_DELTA_BYTES))
                runs = [("unpaced", 0, False, None, None), ("paced", args.rate, False, None, None),
                        ("stop, unpaced", 0, True, None, None), ("stop, paced", args.rate, True, None, None),
                        ("flood", 0, False, flood_deltas, FLOOD_DELTA_BYTES)]
                failed = []
                for name, rate, stop, deltas, size in runs:
                    if args.only and not name.startswith(args.only):
                        continue
                    ui_before = status_mib(bench.ui_process, "VmRSS")
                    figures = bench.reply(name, rate, stop, deltas, size)
                    if name == "flood" and "total_ms" in figures:
                        figures["ui_before_mib"] = ui_before
                        figures["left_mib"] = bench.leave_page()
                    report(figures, rate)
                    sys.stdout.flush()
                    if figures.get("unfinished") or not (figures.get("complete") or "stop_ms" in figures):
                        failed.append(name)
                if args.smoke and failed:
                    sys.exit(f"smoke run: {', '.join(failed)} did not end complete")
    finally:
        home.remove()


if __name__ == "__main__":
    main()
