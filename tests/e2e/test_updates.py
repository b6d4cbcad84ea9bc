"""The local page's update journeys in a build of the real program that trusts the test signing
key and test CA (vantrel-desktop-update-e2e), against a loopback HTTPS release server: the
silent check's offer of an optional version (once per version) and of a forced one (at every
check, and not dismissable), the install's progress and a refused signature, the settings
dialog's "检查更新" and the query that asks for an interactive check.

The page repeats its silent check every six hours. To fire that timer, a test takes over the
page's setInterval and runs the page's module once more (a fresh copy of it, as at start-up);
the copy hands its timer callback to the test, which calls it as the timer would."""

import os
import shutil
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from harness import By, Desktop, Keychain, PrivateHome, text
from update_server import UpdateServer

UPDATE_DESKTOP = os.environ["VANTREL_UPDATE_DESKTOP"]
DIALOG = "#update-dlg"
INSTALL_BUTTON = "#update-dlg button.primary"
LATER_BUTTON = "//dialog[@id='update-dlg']//button[text()='稍后']"
# In the settings dialog: the update status line, then the line with the check's result.
UPDATE_LINES = "#settings-dlg .upd > div.muted"
CHECK_BUTTON = "//dialog[@id='settings-dlg']//button[text()='检查更新']"
SETTINGS_SWITCH = "#settings-dlg input[type=checkbox]"
SIX_HOURS_MS = 21600000
MIB = 1048576

# The update dialog as the user sees it, read in one script call (null without a dialog): its
# texts, whether the progress bar shows, and each button's text and whether it is enabled.
DIALOG_STATE = """
const dialog = document.querySelector("#update-dlg");
if (!dialog) return null;
const text = (selector) => dialog.querySelector(selector)?.textContent ?? null;
const progress = dialog.querySelector("progress");
return {
  title: text("h2"), line: text(".muted"), warning: text(".warn"), notes: text("pre.notes"),
  status: text("progress + div"), error: text(".err"),
  progress: progress !== null && progress.getClientRects().length > 0,
  buttons: Array.from(dialog.querySelectorAll("button"), (b) => [b.textContent, !b.disabled]),
};"""


def dialog_state(desktop):
    return desktop.driver.execute_script(DIALOG_STATE)


class UpdatesTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)
        self.server = self.enterContext(UpdateServer())
        self.server.offer("1.1.0")  # the running version: nothing to offer

    def start(self, binary=UPDATE_DESKTOP):
        self.home.write_settings({"startup_mode": "hub", "update_url": self.server.endpoint})
        self.enterContext(Keychain(self.home))
        desktop = self.enterContext(Desktop(self.home, binary=binary))
        desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")
        return desktop

    def restart_page_module(self, desktop):
        """Runs the page's module again with the page's setInterval taken over; gives the
        interval the module's silent check asked for."""
        failure = desktop.driver.execute_async_script(
            """const done = arguments[0];
               window.setInterval = (callback, ms) => {
                 window.__updateTimer = callback;
                 window.__updateInterval = ms;
                 return 0;
               };
               const src = document.querySelector("script[type=module]").src;
               import(src + "?again").then(() => done(null), (error) => done(String(error)));""")
        self.assertIsNone(failure)
        return desktop.wait(lambda d: d.execute_script("return window.__updateInterval"),
                            message="the page's module did not start its timer")

    def fire_timer(self, desktop):
        """Runs the six-hour check once and gives the status it ended with."""
        return desktop.driver.execute_async_script(
            """const done = arguments[0];
               Promise.resolve(window.__updateTimer()).then(
                 (result) => done(result ? result.status : null), (error) => done(String(error)));""")

    def press_escape(self, desktop):
        ActionChains(desktop.driver).send_keys(Keys.ESCAPE).perform()

    def dialogs(self, desktop):
        return desktop.driver.find_elements(By.CSS_SELECTOR, DIALOG)

    def wait_for_dialog(self, desktop, version):
        """Waits for the update dialog that offers `version` and returns it. A later check may
        replace it (every check that offers a version opens a new dialog)."""
        return desktop.wait(
            lambda d: d.execute_script(
                """return Array.from(document.querySelectorAll(arguments[0]))
                       .find((dialog) => dialog.textContent.includes(arguments[1])) ?? null;""",
                DIALOG, f"新版本 {version}"),
            message=lambda: f"no update dialog for {version}; the page shows {dialog_state(desktop)}")

    def wait_for_state(self, desktop, holds, message):
        """Waits until `holds(state)` is true of the update dialog's state; returns that state."""
        def reached(driver):
            state = dialog_state(desktop)
            return state if state is not None and holds(state) else None
        return desktop.wait(reached, message=lambda: f"{message}; the dialog: {dialog_state(desktop)}")

    def wait_for_startup_check(self, desktop):
        """Waits until the page's check at start-up has been answered, so that a manifest the
        test serves next reaches only the checks it starts itself."""
        desktop.wait(lambda d: self.server.manifest_requests >= 1,
                          message="the page made no update check at start-up")

    def test_silent_check_offers_an_optional_version_once(self):
        desktop = self.start()
        self.wait_for_startup_check(desktop)
        self.assertEqual(self.dialogs(desktop), [])

        self.server.offer("9.0.0", self.server.sign(b"package"), notes="  修复若干问题\n",
                          pub_date="2026-12-01T08:30:00Z")
        self.assertEqual(self.restart_page_module(desktop), SIX_HOURS_MS)
        self.wait_for_dialog(desktop, "9.0.0")
        state = dialog_state(desktop)
        self.assertEqual(state["title"], "发现新版本")
        self.assertEqual(state["line"], "当前 1.1.0 → 新版本 9.0.0 · 2026-12-01")
        self.assertEqual(state["notes"], "修复若干问题")
        self.assertEqual(state["buttons"], [["稍后", True], ["立即更新", True]])
        desktop.click(By.XPATH, LATER_BUTTON)
        desktop.wait_until_gone(By.CSS_SELECTOR, DIALOG, message="稍后 left the dialog open")

        # The next checks find the same version and stay quiet.
        for _ in range(2):
            self.assertEqual(self.fire_timer(desktop), "available")
            self.assertEqual(self.dialogs(desktop), [])

        # A newer version is offered again; Escape dismisses an optional offer.
        self.server.offer("9.0.1", self.server.sign(b"package"))
        self.assertEqual(self.fire_timer(desktop), "available")
        self.wait_for_dialog(desktop, "9.0.1")
        self.assertEqual(dialog_state(desktop)["notes"], "（无更新说明）")
        self.press_escape(desktop)
        desktop.wait_until_gone(By.CSS_SELECTOR, DIALOG, message="Escape left the optional offer open")

    def test_forced_version_cannot_be_dismissed_and_returns_at_every_check(self):
        self.server.offer("9.0.0", self.server.sign(b"package"), min_supported="2.0.0")
        desktop = self.start()
        dialog = self.wait_for_dialog(desktop, "9.0.0")
        state = dialog_state(desktop)
        self.assertEqual(state["title"], "需要更新后才能继续使用")
        self.assertEqual(state["warning"], "当前版本已低于服务端要求的最低支持版本，请更新。")
        self.assertEqual(state["buttons"], [["立即更新", True]])

        # Escape leaves it open: the same dialog (only the start-up check has run) stays shown.
        self.press_escape(desktop)
        self.assertEqual(self.dialogs(desktop), [dialog])
        self.assertTrue(dialog.is_displayed())

        # Every check offers it again, replacing the open dialog.
        def replaced(driver):
            found = self.dialogs(desktop)
            return len(found) == 1 and found[0] != dialog

        self.restart_page_module(desktop)
        desktop.wait(replaced, message="the restarted page did not offer the forced version")
        for _ in range(2):
            before = self.dialogs(desktop)[0]
            self.assertEqual(self.fire_timer(desktop), "available")
            after = self.dialogs(desktop)
            self.assertEqual(len(after), 1)
            self.assertNotEqual(after[0], before)

    def test_install_shows_progress_and_a_refused_signature_offers_retry(self):
        # The program runs from a copy: a failed install must leave its file as it was, and a
        # wrongly accepted one must not replace the build's program.
        program = os.path.join(self.home.path, "vantrel-desktop")
        shutil.copy2(UPDATE_DESKTOP, program)
        with open(program, "rb") as file:
            original = file.read()

        package = bytes(range(256)) * (3 * MIB // 256)
        self.server.package = package
        self.server.offer("9.0.0", self.server.sign(package[:-1] + b"!"))
        self.server.hold_package(MIB)
        desktop = self.start(binary=program)
        self.wait_for_dialog(desktop, "9.0.0")

        desktop.click(By.CSS_SELECTOR, INSTALL_BUTTON)
        state = self.wait_for_state(desktop, lambda state: state["status"] == "正在下载… 1.0 / 3.0 MB",
                                    "the progress never showed 1.0 of 3.0 MB")
        self.assertEqual(state["buttons"], [["稍后", False], ["立即更新", False]])
        self.assertTrue(state["progress"])

        self.server.release()
        state = self.wait_for_state(desktop, lambda state: state["buttons"][-1] == ["重试", True],
                                    "the failed install did not offer 重试")
        self.assertTrue(state["error"].startswith("更新失败（未改动当前版本）："), state["error"])
        self.assertEqual(state["status"], "")
        self.assertEqual(state["buttons"][0], ["稍后", True])
        self.assertFalse(state["progress"])

        # 重试 downloads again and fails the same way.
        self.server.hold_at = None
        desktop.click(By.CSS_SELECTOR, INSTALL_BUTTON)
        state = self.wait_for_state(
            desktop, lambda state: self.server.package_requests == 2 and state["buttons"][-1][1],
            "重试 did not run the install again")
        self.assertTrue(state["error"].startswith("更新失败（未改动当前版本）："), state["error"])
        with open(program, "rb") as file:
            self.assertEqual(file.read(), original)

    def test_escape_leaves_an_optional_offer_open_while_it_installs(self):
        package = bytes(range(256)) * (2 * MIB // 256)
        self.server.package = package
        self.server.offer("9.0.0", self.server.sign(package[:-1] + b"!"))
        self.server.hold_package(MIB)
        desktop = self.start()
        dialog = self.wait_for_dialog(desktop, "9.0.0")
        install = dialog.find_element(By.XPATH, ".//button[text()='立即更新']")
        status = dialog.find_element(By.CSS_SELECTOR, "progress + div")

        install.click()
        desktop.wait(lambda d: text(status) == "正在下载… 1.0 / 2.0 MB",
                     message="the progress never showed 1.0 of 2.0 MB")
        for _ in range(2):
            self.press_escape(desktop)
            self.assertEqual(self.dialogs(desktop), [dialog])
            self.assertTrue(dialog.is_displayed())

        # The failure is shown in the dialog, which Escape closes again once nothing runs.
        self.server.release()
        desktop.wait(lambda d: text(install) == "重试" and install.is_enabled(),
                     message="the failed install did not offer 重试")
        self.assertTrue(text(dialog.find_element(By.CSS_SELECTOR, ".err")).startswith("更新失败"))
        self.press_escape(desktop)
        desktop.wait(lambda d: not self.dialogs(desktop), message="Escape left the offer open after the install")

    def test_settings_check_button(self):
        desktop = self.start()
        desktop.click(By.XPATH, "//button[text()='设置']")
        desktop.wait_for_element(By.CSS_SELECTOR, "#settings-dlg")
        self.assertEqual(desktop.texts(UPDATE_LINES), ["已启用：" + self.server.endpoint, ""])

        desktop.click(By.XPATH, CHECK_BUTTON)
        desktop.wait_for_texts(UPDATE_LINES, ["已启用：" + self.server.endpoint, "已是最新版本"],
                               message="no answer to 检查更新")

        # Switched off, the button saves the switch and says why nothing was checked.
        desktop.click(By.CSS_SELECTOR, SETTINGS_SWITCH)
        desktop.click(By.XPATH, CHECK_BUTTON)
        desktop.wait_for_texts(UPDATE_LINES, ["未启用：已在设置中关闭", "已在设置中关闭"],
                               message="the switch was not honoured")
        self.assertIs(desktop.invoke("get_settings")[1]["update_user_enabled"], False)

        # Switched on again with a newer version: the settings dialog gives way to the offer.
        self.server.offer("9.0.0", self.server.sign(b"package"))
        desktop.click(By.CSS_SELECTOR, SETTINGS_SWITCH)
        desktop.click(By.XPATH, CHECK_BUTTON)
        self.wait_for_dialog(desktop, "9.0.0")
        desktop.wait_until_gone(By.CSS_SELECTOR, "#settings-dlg",
                                message="the settings dialog stayed beside the offer")

    def test_query_asks_for_an_interactive_check(self):
        desktop = self.start()
        check_page = "vantrel://localhost/index.html?shell=1&check_update=1"

        # A failed check shows the hub with the failure.
        self.server.manifest = b"not json"
        desktop.driver.get(check_page)
        desktop.wait_for_text(By.CSS_SELECTOR, ".hub .err", "检查更新失败：")

        # Both the page's silent check and the asked-for one offer the version: the dialog may
        # be replaced while the test looks for it.
        self.server.offer("9.0.0", self.server.sign(b"package"))
        desktop.driver.get(check_page)
        self.wait_for_dialog(desktop, "9.0.0")
        self.assertEqual(desktop.driver.find_elements(By.CSS_SELECTOR, ".hub .err"), [])


if __name__ == "__main__":
    unittest.main()
