"""End-to-end harness: drives the real program build/desktop/vantrel-desktop through
WebKitWebDriver (the program's --automation mode), each run with a private, temporary home
and configuration/data folders, plus the loopback test service and a keychain for the tests
that need them.

The tests run inside Xvfb and a private D-Bus session (CTest wraps them); the build folder is
taken from VANTREL_BUILD_DIR, else ./build beside the sources.
"""

import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.utils import free_port
from selenium.webdriver.remote.webdriver import WebDriver
from selenium.webdriver.webkitgtk.options import Options

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build"))
DESKTOP_BINARY = os.path.join(BUILD, "desktop", "vantrel-desktop")
TEST_SERVICE_BINARY = os.path.join(BUILD, "tools", "test_service", "vantrel-test-service")
WEBDRIVER = "/usr/bin/WebKitWebDriver"
WEBDRIVER_STARTS = 5  # attempts, each on a fresh port
# How long a wait lets the program take to reach a state. Only a failing test ever waits this
# long, so it is sized for a machine under heavy load, not for a quiet one.
TIMEOUT = 30.0
# How often a wait looks again.
POLL_SECONDS = 0.05
# What a wait counts as "not yet" instead of as a failure: the element is not there yet, or the
# page removed or replaced it while the condition was reading it.
NOT_YET = (NoSuchElementException, StaleElementReferenceException)
APP_IDENTIFIER = "com.vantrel.desktop"
# The page opens the full application of the (unreachable) default server at start unless the
# start-up mode says otherwise; the hub keeps it on the local page for the tests.
DEFAULT_SETTINGS = {"startup_mode": "hub"}


class PrivateHome:
    """A temporary home with its own configuration, data and cache folders; `env` is the
    environment that points the program (and the keychain) there."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vantrel-e2e-")
        self.config = os.path.join(self.path, ".config")
        self.data = os.path.join(self.path, ".local", "share")
        self.cache = os.path.join(self.path, ".cache")
        for folder in (self.config, self.data, self.cache):
            os.makedirs(folder)
        self.env = dict(os.environ, HOME=self.path, XDG_CONFIG_HOME=self.config,
                        XDG_DATA_HOME=self.data, XDG_CACHE_HOME=self.cache, NO_AT_BRIDGE="1")

    @property
    def settings_path(self):
        return os.path.join(self.config, APP_IDENTIFIER, "settings.json")

    def write_settings(self, settings):
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w") as file:
            json.dump(settings, file)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class WebDriverServer:
    """WebKitWebDriver on a loopback port, its output (and that of the program it starts) in
    `log_path`; `url` is its address. A port is free only while it is looked for: a program
    running beside the tests may bind it before WebKitWebDriver does, which then ends at once,
    or another server would answer the session's requests. So the server counts as started only
    once its own process listens on the port, and a fresh port is tried otherwise."""

    def __init__(self, log_path, env, file_limit=None):
        """`file_limit`: (soft, hard) limits of open files for WebKitWebDriver and so for the
        program it starts; by default both inherit the tests' own."""
        limit = ["prlimit", "--nofile={}:{}".format(*file_limit), "--"] if file_limit else []
        with open(log_path, "wb") as log:
            for _ in range(WEBDRIVER_STARTS):
                self.port = free_port()
                self.process = subprocess.Popen([*limit, WEBDRIVER, f"--port={self.port}"], stdout=log,
                                                stderr=subprocess.STDOUT, env=env)
                try:
                    wait_until(lambda: self.process.poll() is not None or self._listening(),
                               message="WebKitWebDriver neither listened nor ended")
                except TimeoutException:
                    self.stop()
                    raise
                if self.process.poll() is None:
                    return
        raise RuntimeError(f"WebKitWebDriver did not start; see {log_path}")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _listening(self):
        """Whether the process has a TCP socket listening on the port (read from /proc)."""
        try:
            own = {os.readlink(f"/proc/{self.process.pid}/fd/{fd}")
                   for fd in os.listdir(f"/proc/{self.process.pid}/fd")}
        except OSError:
            return False
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as rows:
                for row in rows.readlines()[1:]:
                    fields = row.split()  # local address:port (hex), remote, state, ..., inode
                    if (fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == self.port
                            and f"socket:[{fields[9]}]" in own):
                        return True
        return False

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Desktop:
    """The running program under WebDriver. Use as a context manager:

        with Desktop() as desktop:
            desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")
    """

    # The local page opened as the hub, whatever the settings say.
    SHELL_PAGE = "vantrel://localhost/index.html?shell=1"

    def __init__(self, home=None, args=(), binary=DESKTOP_BINARY, first_start=False, file_limit=None):
        """`first_start`: write no settings file (a first start); the page then leaves for the
        default server, after which the hub page is opened for the test. `file_limit`: the
        (soft, hard) limits of open files the program starts with."""
        self.home = home or PrivateHome()
        self.first_start = first_start
        self.file_limit = file_limit
        self._own_home = home is None
        self.args = ["--automation", *args]
        self.binary = binary
        self.webdriver = None
        self.driver = None

    def __enter__(self):
        # A test that wrote its own settings keeps them.
        if not self.first_start and not os.path.exists(self.home.settings_path):
            self.home.write_settings(DEFAULT_SETTINGS)
        self.log_path = os.path.join(self.home.path, "webdriver.log")
        self.webdriver = WebDriverServer(self.log_path, self.home.env, self.file_limit)
        options = Options()
        options.binary_location = self.binary
        for argument in self.args:
            options.add_argument(argument)
        options.set_capability("browserName", "vantrel-desktop")
        try:
            self.driver = WebDriver(command_executor=self.webdriver.url, options=options)
        except Exception:
            self.webdriver.stop()
            raise
        if self.first_start:
            # Without settings the page routes to the full application at once; wait until it
            # has left, so that its navigation cannot land after ours.
            self.wait(lambda driver: not driver.current_url.startswith("vantrel://"),
                      message="the first start did not leave for the web application")
            self.driver.get(self.SHELL_PAGE)
            self.wait_for_element(By.CSS_SELECTOR, "#app .hub")
        return self

    def __exit__(self, exc_type, *exc):
        try:
            if self.driver is not None:
                self.driver.quit()
        finally:
            self.webdriver.stop()
            if exc_type is not None:
                self._print_log()
            if self._own_home:
                self.home.remove()
        return False

    def _print_log(self):
        """The driver's and the program's output, for a failed test."""
        try:
            with open(self.log_path, errors="replace") as log:
                sys.stderr.write("--- WebKitWebDriver and program output ---\n" + log.read()[-20000:])
        except OSError:
            pass

    # Waits and reads. The page redraws whole views and dialogs when it likes (a second update
    # check replaces the open dialog, a reloaded list replaces its rows), so a test keeps an
    # element only while nothing can redraw it. Otherwise it waits with a condition that finds
    # the elements afresh each time it looks, clicks with `click`, or reads what it needs in one
    # script call (`read_all`, `texts`), which a redraw cannot break.

    def wait(self, condition, timeout=TIMEOUT, message=""):
        """Waits until `condition(driver)` is truthy and returns its value (see wait_until)."""
        return wait_until(lambda: condition(self.driver), timeout, message)

    def wait_for_element(self, by, value, timeout=TIMEOUT):
        """Waits until an element matches and returns it (as found at that moment)."""
        return self.wait(lambda d: d.find_element(by, value), timeout,
                         f"no element {by}={value!r}")

    def wait_until_gone(self, by, value, timeout=TIMEOUT, message=None):
        """Waits until no element matches."""
        self.wait(lambda d: not d.find_elements(by, value), timeout,
                  message or f"an element {by}={value!r} stayed in the page")

    def wait_for_text(self, by, value, text, timeout=TIMEOUT):
        """Waits until the first matching element's text contains `text`; returns the whole
        text."""
        def found(driver):
            shown = driver.find_element(by, value).text
            return text in shown and shown
        return self.wait(found, timeout, f"element {by}={value!r} never showed {text!r}")

    def wait_for_texts(self, css, expected, timeout=TIMEOUT, message=None):
        """Waits until texts(css) equals `expected` (a list); the timeout names what it was."""
        self.wait(lambda d: self.texts(css) == expected, timeout,
                  lambda: f"{message or css}: expected {expected!r}, the page shows {self.texts(css)!r}")

    def click(self, by, value, timeout=TIMEOUT):
        """Clicks the element that matches, found again should the page replace it before the
        click lands."""
        self.wait(lambda d: d.find_element(by, value).click() or True, timeout,
                  f"no element {by}={value!r} to click")

    def read_all(self, css, expression="e.textContent"):
        """Reads every element that matches `css` in one script call: the JavaScript
        `expression` of each element `e`, in document order."""
        return self.driver.execute_script(
            f"return Array.from(document.querySelectorAll(arguments[0]), (e) => {expression});", css)

    def texts(self, css):
        """The text of every element that matches `css` as the page wrote it, in one read."""
        return self.read_all(css)

    def holds(self, condition, seconds, message=""):
        """Checks that `condition(driver)` stays true for `seconds`, for what must not happen:
        no event tells that it now never will, so the check watches, and fails the moment the
        condition stops holding. A slow machine cannot make it fail a correct program; it only
        sees less of the program's work in the time."""
        deadline = time.monotonic() + seconds
        while True:
            if not condition(self.driver):
                raise AssertionError(_describe(message) or "the condition stopped holding")
            if time.monotonic() >= deadline:
                return
            time.sleep(POLL_SECONDS)

    def invoke(self, command, args=None):
        """Calls `command` from the page through its page API; returns ("ok", answer) or
        ("error", text)."""
        result = self.driver.execute_async_script(
            """const [command, args, done] = arguments;
               window.vantrel.invoke(command, args).then(
                 (answer) => done(["ok", answer]),
                 (error) => done(["error", String(error)]));""",
            command, args or {})
        return tuple(result)


def wait_until(condition, timeout=TIMEOUT, message=""):
    """Waits until `condition()` is truthy and returns its value: the one wait of the tests, for
    the page (through Desktop.wait) and for what lies outside it (a server's records, files,
    processes). A condition that finds an element the page then removes or replaces is simply
    asked again. `message` says what never happened; it may be a function, called at the
    timeout, that describes the state things were left in."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
            if value:
                return value
        except NOT_YET:
            pass
        if time.monotonic() > deadline:
            raise TimeoutException(_describe(message))
        time.sleep(POLL_SECONDS)


def _describe(message):
    """The text of a wait's `message`, which may be a function that reads the page."""
    if not callable(message):
        return message
    try:
        return message()
    except Exception as error:  # the page could not be read any more; say so instead
        return f"(the page could not be read: {error})"


def text(element):
    """The element's text as the page wrote it (WebDriver's visible text drops line breaks and
    text cut with an ellipsis)."""
    return element.get_attribute("textContent")


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler of the tests' own servers: it logs nothing and answers with whole
    bodies."""

    def send_body(self, body, content_type, headers=()):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LoopbackServer:
    """A threaded HTTP server on a loopback `address` (HTTPS when `tls`, an ssl.SSLContext, is
    given) that serves requests with `handler` until the context is left; `port` is its port."""

    def __init__(self, handler, address="127.0.0.1", tls=None):
        self.server = http.server.ThreadingHTTPServer((address, 0), handler)
        if tls is not None:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


class TestService:
    """The loopback stand-in for the chat service (vantrel-test-service), stopped on exit."""

    def __init__(self, binary=TEST_SERVICE_BINARY):
        self.binary = binary

    def __enter__(self):
        self.process = subprocess.Popen([self.binary], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.strip().isdigit():
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"{self.binary} did not print its port")
        self.port = int(line)
        self.base_url = f"http://127.0.0.1:{self.port}"
        return self

    def control(self, endpoint, body=None):
        """POSTs `body` as JSON to the service's /__control/<endpoint>."""
        request = urllib.request.Request(self.base_url + "/__control/" + endpoint, method="POST",
                                         data=json.dumps(body or {}).encode(),
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request).close()

    def script_reply(self, method, path, reply):
        """Every later `method` request for `path` gets `reply` instead of the service's own."""
        self.control("reply", {"method": method, "path": path, "reply": reply})

    def requests(self):
        """Every request the service has received, in order."""
        with urllib.request.urlopen(self.base_url + "/__control/requests") as response:
            return json.load(response)

    def writes(self):
        """How many written steps of scripted replies the service has sent (each is counted as
        it starts to leave)."""
        with urllib.request.urlopen(self.base_url + "/__control/writes") as response:
            return json.load(response)["writes"]

    def __exit__(self, *exc):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        return False


class Keychain:
    """A gnome-keyring Secret Service in the current D-Bus session, its login keyring kept in
    the private home and unlocked with a test password."""

    PASSWORD = "vantrel-e2e"

    def __init__(self, home):
        self.home = home

    def __enter__(self):
        if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
            raise RuntimeError("the keychain needs a D-Bus session (run under dbus-run-session)")
        self.process = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
             "--control-directory", os.path.join(self.home.path, "keyring-control")],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.home.env)
        self.process.stdin.write(self.PASSWORD.encode())
        self.process.stdin.close()
        try:
            wait_until(lambda: self._service_running() or self.process.poll() is not None)
        except TimeoutException:
            pass
        if not self._service_running():
            self.__exit__()
            raise RuntimeError("gnome-keyring-daemon did not start its secret service")
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        return False

    @staticmethod
    def _service_running():
        answer = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.secrets"],
            capture_output=True, text=True)
        return answer.returncode == 0 and "boolean true" in answer.stdout


__all__ = ["By", "Desktop", "Keychain", "PrivateHome", "TestService", "BUILD", "DESKTOP_BINARY",
           "wait_until"]
