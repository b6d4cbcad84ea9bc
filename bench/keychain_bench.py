#!/usr/bin/python3
"""Keychain benchmark: what the login session in the system keychain costs the main thread of
the real program, vantrel-desktop (its commands run there).

    bench/keychain_bench.py [--calls N] [--starts N] [--smoke]

  1. gnome-keyring running, a token stored: the answer times of `get_settings` and of the
     trivial `get_desktop_bridge_info`, N calls each, in turns in blocks of 50, timed in the page
     (through --automation and WebKitWebDriver). Goal: the p50 of `get_settings` within 1.2
     times the other's.
  2. A Secret Service that takes every call and never answers (tools/test_secret_service
     --hang), against which a keychain call would wait its whole 3 s limit:
     at start, from the start-up marks of N starts: how long the set-up hook and the session
     part of the first `get_settings` held the main thread, and when the page had its settings;
     at "退出" (`logout`, all the classic chat's button calls), and at
     `desktop_clear_session`: their answer times, and the longest round trip of a trivial
     command sent over and over from the page meanwhile, which waits whenever the main thread
     does (beside the same probe's longest in the 300 ms before, which is the machine's own
     noise). Goal: no main-thread stall over 50 ms.
  --smoke: a few calls and one start, to check in seconds that the benchmark runs.

Without a display or a D-Bus session it runs itself again inside a private D-Bus session and
Xvfb. The program is that of the build folder VANTREL_BUILD_DIR (else ./build).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

from session import run_in_session

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

RATIO_GOAL = 1.2
STALL_GOAL_MS = 50.0
HUNG_SERVICE = [sys.executable, os.path.join(ROOT, "tools", "test_secret_service", "secret_service.py"), "--hang"]
START_MARKS = ("windows created", "set-up done", "has_token lookup", "has_token answered", "settings received",
               "hub drawn")

# Times the two commands in the page in blocks of `block` calls (the page's clock counts whole
# milliseconds, a call takes about one), the two in turns, which goes first changing every
# round: per block, the mean ms of one call; [[get_settings], [get_desktop_bridge_info]].
ANSWER_TIMES = """
const [blocks, block, done] = arguments;
(async () => {
  const times = [[], []];
  const commands = [[0, "get_settings"], [1, "get_desktop_bridge_info"]];
  for (let i = 0; i < blocks; i++) {
    for (const [index, name] of i % 2 ? commands.slice().reverse() : commands) {
      const start = performance.now();
      for (let j = 0; j < block; j++) await window.vantrel.invoke(name, {});
      times[index].push((performance.now() - start) / block);
    }
  }
  done(times);
})().catch((error) => done(String(error)));
"""
BLOCK = 50

# Sends the trivial command over and over; after a quiet 300 ms (the baseline), calls
# `command`: [the command's answer ms, the probe's longest round trip from the call until 100 ms
# after its answer, the longest in the baseline, round trips in all].
STALL_PROBE = """
const [command, done] = arguments;
(async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  let running = true, longest = 0, trips = 0;
  const probe = (async () => {
    while (running) {
      const start = performance.now();
      await window.vantrel.invoke("get_desktop_bridge_info", {});
      longest = Math.max(longest, performance.now() - start);
      trips++;
    }
  })();
  await sleep(300);
  const baseline = longest;
  longest = 0;
  const start = performance.now();
  await window.vantrel.invoke(command, {});
  const answered = performance.now() - start;
  await sleep(100);
  running = false;
  await probe;
  done([answered, longest, baseline, trips]);
})().catch((error) => done(String(error)));
"""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def verdict(ok):
    return "met" if ok else "MISSED"


def page_result(value):
    if isinstance(value, str):
        raise RuntimeError(f"the page's measurement failed: {value}")
    return value


def answer_times(calls):
    from harness import Desktop, Keychain, PrivateHome, TestService

    home = PrivateHome()
    try:
        with Keychain(home), TestService() as service, Desktop(home) as desktop:
            for command, arguments in (("set_server_url", {"url": service.base_url}),
                                       ("desktop_sync_session", {"token": "token-alice"})):
                ok, answer = desktop.invoke(command, arguments)
                if ok != "ok":
                    raise RuntimeError(f"{command}: {answer}")
            blocks = max(1, calls // BLOCK)
            settings, info = page_result(desktop.driver.execute_async_script(ANSWER_TIMES, blocks, BLOCK))
    finally:
        home.remove()
    settings_p50, info_p50 = statistics.median(settings), statistics.median(info)
    print(f"1. gnome-keyring running, a token stored; {len(settings) * BLOCK} calls of each in blocks of {BLOCK},"
          " timed in the page (ms per call, over the blocks)")
    print(f"   get_settings             p50 {settings_p50:7.3f} ms   p90 {percentile(settings, 0.9):7.3f} ms")
    print(f"   get_desktop_bridge_info  p50 {info_p50:7.3f} ms   p90 {percentile(info, 0.9):7.3f} ms")
    print(f"   ratio of the p50s        {settings_p50 / info_p50:7.2f}          (goal <= {RATIO_GOAL}: "
          f"{verdict(settings_p50 / info_p50 <= RATIO_GOAL)})")


class HungSecretService:
    """The Secret Service that never answers, in the current D-Bus session."""

    def __enter__(self):
        from harness import wait_until
        self.process = subprocess.Popen(HUNG_SERVICE)
        wait_until(lambda: name_owned() or self.process.poll() is not None,
                   message="the hung Secret Service did not take its name")
        if not name_owned():
            raise RuntimeError("the hung Secret Service did not take its name")
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)
        return False


def name_owned():
    answer = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], capture_output=True, text=True)
    return answer.returncode == 0 and "boolean true" in answer.stdout


def start_marks(build):
    """One start of the program on its hub: its start-up marks, ms from process start."""
    from startup import Program, measure

    marks, _ = measure(Program("vantrel-desktop", [os.path.join(build, "desktop", "vantrel-desktop")], "hub drawn"))
    missing = set(START_MARKS) - marks.keys()
    if missing:
        raise RuntimeError(f"the start reported no {sorted(missing)}: {marks}")
    return marks


def hung_service(build, starts, smoke):
    from harness import Desktop

    print("\n2. a Secret Service that never answers (a keychain call would wait 3 s)")
    with HungSecretService():
        runs = [start_marks(build) for _ in range(starts)]
        setup = [m["set-up done"] - m["windows created"] for m in runs]
        lookup = [m["has_token answered"] - m["has_token lookup"] for m in runs]
        settings = [m["settings received"] for m in runs]
        stall = max(max(setup), max(lookup))
        print(f"   at start, {starts} start(s), medians (max):")
        print(f"     set-up hook                            {statistics.median(setup):8.2f} ms ({max(setup):.2f})")
        print(f"     get_settings' session part (has_token) {statistics.median(lookup):8.2f} ms ({max(lookup):.2f})")
        print(f"     settings in the page, from start       {statistics.median(settings):8.1f} ms ({max(settings):.1f})")
        print(f"     longest of these                       {stall:8.2f} ms   (goal < {STALL_GOAL_MS:.0f} ms: "
              f"{verdict(stall < STALL_GOAL_MS)})")
        with Desktop() as desktop:
            rounds = 1 if smoke else 5
            for command in ("logout", "desktop_clear_session"):
                results = [page_result(desktop.driver.execute_async_script(STALL_PROBE, command))
                           for _ in range(rounds)]
                answered, longest, baseline = ([r[i] for r in results] for i in range(3))
                label = "退出 (logout)" if command == "logout" else command
                print(f"   at {label}, {rounds} round(s), medians (max), ms:")
                print(f"     its answer                                   {statistics.median(answered):7.1f} "
                      f"({max(answered):.1f})")
                print(f"     the probe's longest round trip meanwhile     {statistics.median(longest):7.1f} "
                      f"({max(longest):.1f})   (goal < {STALL_GOAL_MS:.0f} ms: "
                      f"{verdict(statistics.median(longest) < STALL_GOAL_MS)})")
                print(f"     the same in 300 ms before it (the machine)   {statistics.median(baseline):7.1f} "
                      f"({max(baseline):.1f}); {sum(r[3] for r in results)} round trips")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--smoke", action="store_true", help="a few calls and one start")
    args = parser.parse_args()
    run_in_session()
    from harness import BUILD

    calls, starts = (2 * BLOCK, 1) if args.smoke else (args.calls, args.starts)
    answer_times(calls)
    hung_service(BUILD, starts, args.smoke)


if __name__ == "__main__":
    main()
