"""The bridge script in the real main window: which hosted pages receive it, the login and theme
it hands over without overwriting the page's own, and the keyboard shortcuts with and without
the framework's page API. The hosted pages come from small loopback HTTP servers of the test."""

import json
import os
import subprocess
import unittest

from harness import BUILD, Desktop, Keychain, LoopbackServer, PrivateHome, QuietHandler, TestService
from raw_calls import call

ALICE = {"display_name": "Alice", "id": 1, "username": "alice"}
SCRIPT_PROGRAM = os.path.join(BUILD, "desktop", "tests", "desktop_bridge_script")
# How long a page that must not get the bridge is watched: a trusted page gets it within
# milliseconds of its load (the keychain read and the user request are local).
NO_BRIDGE_SECONDS = 1.5


class HostedPage(QuietHandler):
    """Answers every GET with a tiny page."""

    def do_GET(self):
        self.send_body(b"<!doctype html><title>hosted</title><p>hosted page</p>", "text/html")


def storage(desktop):
    return desktop.driver.execute_script(
        'return ["tq_token", "tq_user", "wendro-theme"].map((k) => localStorage.getItem(k));')


def bridge_present(desktop):
    return desktop.driver.execute_script("return !!window.__VANTREL_DESKTOP__;")


def wait_for_bridge(desktop):
    desktop.wait(lambda driver: bridge_present(desktop), message="the bridge never arrived")


def no_bridge_arrives(desktop, why):
    desktop.holds(lambda driver: not bridge_present(desktop), NO_BRIDGE_SECONDS,
                  f"the bridge reached {why}")


def user_requests(service):
    return sum(1 for request in service.requests() if request["path"] == "/api/v1/auth/me")


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    def logged_in(self, desktop, service):
        self.assertEqual(call(desktop, "set_server_url", {"url": service.base_url})[0], True)
        self.assertEqual(call(desktop, "set_shell_theme", {"theme": "dark"}),
                         (True, {"shell_theme": "dark"}))
        self.assertEqual(call(desktop, "desktop_sync_session", {"token": "token-alice"}),
                         (True, {"has_token": True, "ok": True}))

    def test_trusted_pages_get_the_login_without_losing_their_own(self):
        with Keychain(self.home), TestService() as service, LoopbackServer(HostedPage, "127.0.0.1") as pages, \
                LoopbackServer(HostedPage, "127.0.0.2") as foreign, Desktop(self.home) as desktop:
            self.logged_in(desktop, service)
            driver = desktop.driver
            for host in ("127.0.0.1", "localhost"):
                with self.subTest(host=host):
                    driver.get(f"http://{host}:{pages.port}/app")
                    wait_for_bridge(desktop)
                    token, user, theme = storage(desktop)
                    self.assertEqual((token, json.loads(user), theme), ("token-alice", ALICE, "dark"))
                    self.assertEqual(driver.execute_script(
                        """const d = window.__VANTREL_DESKTOP__, root = document.documentElement;
                           return [d.version, d.bridge, d.overlayTitleBar, d.platform,
                                   typeof d.invoke, root.getAttribute("data-vantrel-desktop"),
                                   root.getAttribute("data-overlay-titlebar")];"""),
                        ["1.1.0", True, True, "windows", "function", "1", "1"])

                    # The page's own login and theme win.
                    driver.execute_script("""localStorage.setItem("tq_token", "own-token");
                                             localStorage.removeItem("tq_user");
                                             localStorage.setItem("wendro-theme", "default");""")
                    driver.refresh()
                    wait_for_bridge(desktop)
                    self.assertEqual(storage(desktop), ["own-token", None, "default"])

                    # The same token without a user gets the user.
                    driver.execute_script("""localStorage.setItem("tq_token", "token-alice");
                                             localStorage.removeItem("tq_user");""")
                    driver.refresh()
                    wait_for_bridge(desktop)
                    token, user, theme = storage(desktop)
                    self.assertEqual((token, json.loads(user), theme), ("token-alice", ALICE, "default"))

            # An expired session: the token still arrives, without a user, and stays stored.
            service.script_reply("GET", "/api/v1/auth/me", {"status": 401, "json": {"detail": "expired"}})
            driver.get(f"http://127.0.0.1:{pages.port}/app")
            driver.execute_script("localStorage.clear();")
            driver.refresh()
            wait_for_bridge(desktop)
            self.assertEqual(storage(desktop), ["token-alice", None, "dark"])
            self.assertTrue(call(desktop, "get_settings")[1]["has_token"])

            # Another loopback address is not trusted.
            driver.get(f"http://127.0.0.2:{foreign.port}/app")
            no_bridge_arrives(desktop, "an untrusted page")
            self.assertEqual(storage(desktop), [None, None, None])
            self.assertIsNone(driver.execute_script(
                'return document.documentElement.getAttribute("data-vantrel-desktop");'))

            # The window moves on to an untrusted page while the user is requested (the service
            # holds the answer until the window is there): the trusted page's injection must not
            # land in the new one.
            service.script_reply("GET", "/api/v1/auth/me", {
                "content_type": "application/json",
                "steps": [{"hold": True}, {"write": json.dumps(ALICE)}]})
            asked = user_requests(service)
            driver.get(f"http://127.0.0.1:{pages.port}/slow")
            desktop.wait(lambda driver: user_requests(service) > asked,
                         message="the trusted page's injection never asked for the user")
            driver.get(f"http://127.0.0.2:{foreign.port}/after")
            before = service.writes()
            service.control("release")
            desktop.wait(lambda driver: service.writes() > before,
                         message="the held user never left the service")
            no_bridge_arrives(desktop, "the page the window moved on to")

    def test_shortcuts(self):
        with Keychain(self.home), TestService() as service, LoopbackServer(HostedPage, "127.0.0.1") as pages, \
                Desktop(self.home) as desktop:
            self.logged_in(desktop, service)
            driver = desktop.driver
            driver.get(f"http://127.0.0.1:{pages.port}/app")
            wait_for_bridge(desktop)
            press = """
              const [target, key, ctrl, meta, shift] = arguments;
              const win = target === "frame" ? document.querySelector("iframe").contentWindow : window;
              const seen = [];
              const types = ["vantrel:desktop-new-chat", "vantrel:desktop-settings",
                             "vantrel:desktop-command-palette", "vantrel:stop-generation"];
              const record = (event) => seen.push(event.type);
              types.forEach((type) => win.addEventListener(type, record));
              const event = new win.KeyboardEvent("keydown", {key: key, ctrlKey: ctrl, metaKey: meta,
                                                              shiftKey: shift, cancelable: true});
              win.dispatchEvent(event);
              types.forEach((type) => win.removeEventListener(type, record));
              return [event.defaultPrevented, seen];"""

            # Events the page handles itself, in the top page (with the page API).
            for key, ctrl, meta, shift, expected in [
                ("k", True, False, False, [False, ["vantrel:desktop-command-palette"]]),
                ("K", False, True, True, [False, ["vantrel:desktop-command-palette"]]),
                ("k", False, False, False, [False, []]),
                ("Escape", False, False, False, [False, ["vantrel:stop-generation"]]),
                ("Escape", True, False, True, [False, ["vantrel:stop-generation"]]),
                ("n", False, False, False, [False, []]),
            ]:
                self.assertEqual(driver.execute_script(press, "top", key, ctrl, meta, shift), expected,
                                 (key, ctrl, meta, shift))

            # Without the page API (a frame the framework does not reach), evaluated twice:
            # navigation shortcuts raise their events, once each, and the navigating members
            # refuse. The frame is about:blank, whose location.origin is "null".
            script = subprocess.run([SCRIPT_PROGRAM, "null", "system"], check=True, capture_output=True,
                                    text=True).stdout
            answers = driver.execute_async_script(
                """const [script, done] = arguments;
                   const frame = document.createElement("iframe");
                   document.body.appendChild(frame);
                   const win = frame.contentWindow;
                   win.eval(arguments[0]);
                   win.eval(arguments[0]);
                   const d = win.__VANTREL_DESKTOP__;
                   const outcome = (promise) => promise.then((value) => ["ok", value],
                                                             (error) => ["error", error.message]);
                   Promise.all([d.syncSession("t", {}), d.clearSession(), d.checkUpdate(),
                                d.openShell(), d.navigatePath("/x")].map(outcome))
                     .then((all) => done([d.invoke, win.__VANTREL_DESKTOP_KEYS__, all]));""",
                script)
            self.assertEqual(answers, [None, True, [["ok", None], ["ok", None], ["error", "no bridge"],
                                                    ["error", "no bridge"], ["error", "no bridge"]]])
            for key, ctrl, meta, shift, expected in [
                ("n", True, False, False, [True, ["vantrel:desktop-new-chat"]]),
                ("N", True, False, True, [True, ["vantrel:desktop-new-chat"]]),
                (",", False, True, False, [True, ["vantrel:desktop-settings"]]),
                ("Escape", False, False, False, [False, ["vantrel:stop-generation"]]),
            ]:
                self.assertEqual(driver.execute_script(press, "frame", key, ctrl, meta, shift), expected,
                                 (key, ctrl, meta, shift))

            # With the page API the navigation shortcuts go through the desktop.
            for key, shift, path in (("n", True, "/workspace"), (",", False, "/profile")):
                prevented = driver.execute_script(press, "top", key, True, False, shift)
                self.assertEqual(prevented, [True, []])
                desktop.wait(lambda d: d.current_url == service.base_url + path,
                             message=f"ctrl+{key} never reached {path}")
                driver.get(f"http://127.0.0.1:{pages.port}/app")
                wait_for_bridge(desktop)


if __name__ == "__main__":
    unittest.main()
