#!/usr/bin/python3
"""Bridge benchmark: time from a hosted page's load event to the desktop's bridge being
evaluated in it, in the real main window of vantrel-desktop (driven through --automation).

    bench/bridge_bench.py [--loads N] [--smoke]

The hosted page, on a loopback HTTP server of ours, records performance.now() at its load event
and, through a MutationObserver on the root element's attributes, the moment the bridge sets
data-vantrel-desktop. Two cases, N loads each after one warm-up load:
  (a) no login in the keychain: goal at most 50 ms;
  (b) a login in the keychain, so the bridge first asks the service for "/auth/me": goal at
      most that request's time + 50 ms (the request is also timed here, from this process, on
      a fresh connection each time).
Without a display or a D-Bus session it runs itself again inside a private D-Bus session and
Xvfb; the keychain is a gnome-keyring of a temporary home. --smoke makes two loads of each: a
check that the benchmark runs, whose figures mean nothing.
"""

import argparse
import os
import statistics
import sys
import time
import urllib.request

from session import run_in_session

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

PAGE = b"""<!doctype html>
<html><head><title>bridge bench</title><script>
window.__bench = {load: null, bridge: null};
new MutationObserver(() => {
  if (window.__bench.bridge === null && document.documentElement.hasAttribute("data-vantrel-desktop"))
    window.__bench.bridge = performance.now();
}).observe(document.documentElement, {attributes: true});
addEventListener("load", () => { window.__bench.load = performance.now(); });
</script></head><body><p>bridge bench</p></body></html>"""


def hosted_page_handler():
    """The handler of the hosted page's loopback server: every GET gets the timing page."""
    from harness import QuietHandler

    class HostedPage(QuietHandler):
        def do_GET(self):
            self.send_body(PAGE, "text/html", [("Cache-Control", "no-store")])

    return HostedPage


def load_to_bridge_ms(desktop, url):
    """Loads `url` (WebDriver returns after the load) and waits for the bridge; returns the
    milliseconds from the page's load event to the bridge's evaluation."""
    driver = desktop.driver
    driver.execute_script("localStorage.clear();")
    driver.get(url)
    desktop.wait(lambda d: d.execute_script(
        "return window.__bench && window.__bench.load !== null && window.__bench.bridge !== null;"),
        message="the bridge never arrived")
    load, bridge = driver.execute_script("return [window.__bench.load, window.__bench.bridge];")
    return bridge - load


def measure(desktop, url, loads):
    load_to_bridge_ms(desktop, url)  # warm-up: caches, the first connection to the service
    return [load_to_bridge_ms(desktop, f"{url}?load={i}") for i in range(loads)]


def auth_me_ms(base_url, token, times):
    """The service's "/auth/me" answer time as a client sees it, a new connection each time."""
    durations = []
    for _ in range(times):
        request = urllib.request.Request(base_url + "/api/v1/auth/me",
                                         headers={"Authorization": f"Bearer {token}"})
        start = time.perf_counter()
        with urllib.request.urlopen(request) as answer:
            answer.read()
        durations.append((time.perf_counter() - start) * 1000)
    return durations


def report(name, values, goal_ms):
    p50, worst = statistics.median(values), max(values)
    verdict = "met" if worst <= goal_ms else ("p50 met, max not" if p50 <= goal_ms else "not met")
    print(f"{name}: p50 {p50:6.1f} ms, max {worst:6.1f} ms over {len(values)} loads "
          f"(goal <= {goal_ms:.1f} ms: {verdict})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loads", type=int, default=20)
    parser.add_argument("--smoke", action="store_true", help="two loads each: does the benchmark run at all")
    args = parser.parse_args()
    if args.smoke:
        args.loads = 2

    run_in_session()

    from harness import Desktop, Keychain, LoopbackServer, PrivateHome, TestService
    from raw_calls import call

    home = PrivateHome()
    try:
        with Keychain(home), TestService() as service, \
                LoopbackServer(hosted_page_handler()) as page, Desktop(home) as desktop:
            url = f"http://127.0.0.1:{page.port}/app"
            if call(desktop, "set_server_url", {"url": service.base_url})[0] is not True:
                raise RuntimeError("set_server_url failed")
            no_token = measure(desktop, url, args.loads)

            token = "token-alice"
            if call(desktop, "desktop_sync_session", {"token": token})[0] is not True:
                raise RuntimeError("desktop_sync_session failed")
            with_token = measure(desktop, url, args.loads)
            me = auth_me_ms(service.base_url, token, args.loads)
    finally:
        home.remove()

    me_p50 = statistics.median(me)
    print(f"/auth/me from this process: p50 {me_p50:6.1f} ms, max {max(me):6.1f} ms")
    report("(a) no token stored   ", no_token, 50.0)
    report("(b) a token stored    ", with_token, me_p50 + 50.0)


if __name__ == "__main__":
    main()
