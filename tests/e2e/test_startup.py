"""The program starts into its main window, which shows the embedded local page: the inline
boot script (admitted by its hash) marks the document, the start-up router replaces the boot
splash by the hub, an injected inline script is refused, and a command call from the page gets
its answer. Asked for start-up marks, it writes its timeline in the order of its steps; not
asked, it writes nothing."""

import os
import select
import signal
import subprocess
import time
import unittest

from harness import DEFAULT_SETTINGS, DESKTOP_BINARY, TIMEOUT, By, Desktop, Keychain, PrivateHome, TestService
from processes import process_name, program_pid, thread_names


def run_until(env, last_mark):
    """Starts the program without WebDriver and reads its standard output until `last_mark`
    comes (or, when None, for two seconds after the hub would long have been drawn); gives the
    lines it wrote."""
    home = PrivateHome()
    home.write_settings(DEFAULT_SETTINGS)
    process = subprocess.Popen([DESKTOP_BINARY], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=dict(home.env, **env))
    output = b""
    try:
        deadline = time.monotonic() + (TIMEOUT if last_mark else 2.0)
        while time.monotonic() < deadline:
            # The pipe itself, unbuffered: select() sees no lines waiting in a reader's buffer.
            readable, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not readable:
                break
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            output += chunk
            if last_mark and f"\nmark {last_mark} ".encode() in b"\n" + output:
                break
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)
        home.remove()
    return [line for line in output.decode().split("\n") if line]


class StartupTest(unittest.TestCase):
    def test_window_shows_the_hub_and_a_command_call_answers(self):
        with Desktop() as desktop:
            driver = desktop.driver
            hub = desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")
            self.assertEqual(driver.title, "Vantrel")
            self.assertTrue(driver.current_url.startswith("vantrel://localhost/"), driver.current_url)
            self.assertIn("打开完整应用", hub.text)
            self.assertEqual(driver.find_elements(By.ID, "boot-splash"), [])
            self.assertTrue(driver.find_element(By.ID, "app").is_displayed())
            # The boot script ran: the root carries its attributes and a theme.
            self.assertEqual(
                driver.execute_script(
                    "const r = document.documentElement; return [r.dataset.vantrelDesktop, "
                    "r.dataset.overlayTitlebar, r.dataset.theme];"),
                ["1", "1", "default"])
            # The start-up mode select shows the saved mode.
            self.assertEqual(driver.find_element(By.CSS_SELECTOR, ".hub .mode select")
                             .get_attribute("value"), "hub")

            # A round trip driven from the test through the page API.
            self.assertTrue(driver.execute_script("return typeof window.vantrel?.invoke === 'function'"))
            self.assertEqual(desktop.invoke("fw.windows/is_maximized"), ("ok", False))
            # A command the page was not granted is refused.
            self.assertEqual(desktop.invoke("fw.windows/set_title", {"title": "x"})[0], "error")

            # The content security policy refuses an inline script the page did not ship.
            ran, directive = driver.execute_async_script(
                """const done = arguments[0];
                   document.addEventListener("securitypolicyviolation", (event) =>
                     done([window.injectedScriptRan ?? false, event.effectiveDirective]));
                   const script = document.createElement("script");
                   script.textContent = "window.injectedScriptRan = true;";
                   document.head.appendChild(script);""")
            self.assertEqual((ran, directive), (False, "script-src-elem"))


    def test_start_up_marks_come_in_the_order_of_start_up_and_only_when_asked(self):
        lines = run_until({"VANTREL_STARTUP_MARKS": "1"}, "hub drawn")
        marks = {}
        for line in lines:
            self.assertRegex(line, r"^mark [a-z_ /.,0-9-]+ [0-9]+$")
            name, nanoseconds = line[len("mark "):].rsplit(" ", 1)
            marks.setdefault(name, int(nanoseconds))
        self.assertIn("hub drawn", marks, lines)
        # The page loads while set-up runs, but its first command (the settings, which read the
        # keychain) is handled only after set-up; the window shows after its state is restored.
        for earlier, later in [("main", "context joined"), ("context joined", "gtk initialised"),
                               ("gtk initialised", "page requested"), ("page requested", "windows created"),
                               ("windows created", "set-up done"), ("set-up done", "window shown"),
                               ("set-up done", "has_token lookup"), ("has_token answered", "settings received"),
                               ("settings received", "hub drawn")]:
            self.assertLess(marks[earlier], marks[later], f"{earlier} before {later}")

        self.assertEqual(run_until({}, None), [])

    def test_the_process_goes_by_the_program_name(self):
        home = PrivateHome()
        self.addCleanup(home.remove)
        with Keychain(home), TestService() as service:
            home.write_settings({"server_url": service.base_url, "startup_mode": "hub"})
            with Desktop(home) as desktop:
                desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")
                pid = program_pid(desktop)
                # The name `ps`, `top` and `killall` know it by: the main thread's.
                self.assertEqual(process_name(pid), "vantrel-desktop")
                found = subprocess.run(["pgrep", "-x", "vantrel-desktop"], capture_output=True, text=True)
                self.assertIn(str(pid), found.stdout.split())
                # A request starts the HTTP loop; its thread and the task workers have names of
                # their own.
                self.assertEqual(desktop.invoke("login", {"username": "alice", "password": "wrong"})[0], "error")
                self.assertIn("/api/v1/auth/login", [request["path"] for request in service.requests()])
                names = thread_names(pid)
                self.assertNotIn("main", names)
                self.assertIn("task worker", names)
                self.assertIn("http loop", names)


if __name__ == "__main__":
    unittest.main()
