"""WebDriver drives the framework's real main window: WebKitWebDriver starts the program with
--automation, a session opens on the main web view, and the page can be read and scripted.

Usage: fw_automation_test.py PROGRAM   (runs under a display, e.g. Xvfb)
"""

import sys

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options

# Only a failing check waits this long for the page to reach what it expects.
TIMEOUT_SECONDS = 60


def open_session(program):
    options = Options()
    options.binary_location = program
    options.add_argument("--automation")
    # The framework names itself in the session with the package name of its context.
    options.set_capability("browserName", "vantrel-desktop")
    return webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)


def main():
    driver = open_session(sys.argv[1])
    failures = []
    try:
        checks = [
            ("title", lambda: driver.title, "fw test page"),
            ("address", lambda: driver.current_url, "vantrel://localhost/index.html"),
            # fwTest comes with the page's module script, which has run by the page's load event.
            ("invoke", lambda: driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "new Promise((loaded) => document.readyState === 'complete' ? loaded()"
                "  : window.addEventListener('load', loaded))"
                ".then(() => fwTest.echo({via: 'webdriver'})).then(done, (e) => done('error: ' + e));"),
             {"via": "webdriver"}),
        ]
        # The session may open while the page is still loading: each check waits for its value.
        for name, read, expected in checks:
            try:
                WebDriverWait(driver, TIMEOUT_SECONDS, 0.05).until(lambda d: read() == expected)
            except TimeoutException:
                failures.append(f"{name}: expected {expected!r}, got {read()!r}")
    finally:
        driver.quit()
    for failure in failures:
        print(failure)
    print(f"{3 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
