"""The embedded local page in the real program: where it goes at start-up by the saved start-up
mode and by its query, the hub's start-up select, the settings dialog's cleartext warning and
refused save (its error gone once the address is corrected), and the start-up failure text."""

import json
import unittest

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from harness import By, Desktop, Keychain, PrivateHome, TestService

LEAD = "桌面工作台：默认进入与网页端同一套完整应用。本页仅用于服务器与更新设置。"
DIALOG = "dialog, [role=dialog]"
DIALOG_ERROR = "dialog .err, [role=dialog] .err"
CLEARTEXT_WARNING = "⚠ 明文 http：令牌与内容会明文传输，仅建议在可信内网使用。"
HTTPS_REQUIRED = "更新地址必须使用 https（更新包验签之外，还要保证清单传输安全）"
HTTP_ONLY = "仅支持 http/https 协议"


class LocalPageTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    def settings(self, desktop):
        ok, answer = desktop.invoke("get_settings")
        self.assertEqual(ok, "ok", answer)
        return answer

    def open_settings(self, desktop, hub):
        """Opens the settings dialog from the hub: the dialog, its address and path inputs."""
        hub.find_element(By.XPATH, ".//button[text()='设置']").click()
        dialog = desktop.wait_for_element(By.CSS_SELECTOR, DIALOG)
        server_input, path_input = dialog.find_elements(By.CSS_SELECTOR, "input:not([type=checkbox])")[:2]
        return dialog, server_input, path_input

    def test_router_by_startup_mode(self):
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
            with Desktop(self.home) as desktop:
                desktop.wait_for_text(By.CSS_SELECTOR, ".login", "Vantrel · 应急对话")
                self.assertEqual(desktop.driver.find_elements(By.CSS_SELECTOR, ".hub"), [])

                # The menu's classic address opens the classic entry even with shell=1.
                desktop.driver.get("vantrel://localhost/index.html?shell=1&mode=classic")
                desktop.wait_for_element(By.CSS_SELECTOR, ".login")

                # "web" leaves the local page for the web application's address.
                self.assertEqual(desktop.invoke("set_startup_mode", {"mode": "web"})[0], "ok")
                desktop.driver.get("vantrel://localhost/index.html")
                desktop.wait(lambda d: d.current_url == service.base_url + "/home",
                             message="the page never left for the web application")

    def test_hub_startup_select_and_settings_dialog(self):
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "hub"})
            with Desktop(self.home) as desktop:
                driver = desktop.driver
                hub = desktop.wait_for_element(By.CSS_SELECTOR, ".hub")
                self.assertIn("Vantrel", hub.text)
                self.assertEqual(hub.find_element(By.CSS_SELECTOR, ".lead").text, LEAD)
                self.assertIn(service.base_url, hub.find_element(By.CSS_SELECTOR, ".server").text)

                # The start-up select saves at once.
                select = Select(hub.find_element(By.CSS_SELECTOR, ".mode select"))
                self.assertEqual(select.first_selected_option.get_attribute("value"), "hub")
                select.select_by_value("classic")
                desktop.wait(lambda d: self.settings(desktop)["startup_mode"] == "classic",
                             message="the start-up select never saved")

                # open_shell opens "index.html?shell=1", which shows the hub whatever the mode.
                driver.execute_script("window.vantrel.invoke('open_shell', {});")
                desktop.wait(lambda d: d.current_url == "vantrel://localhost/index.html?shell=1")
                hub = desktop.wait_for_element(By.CSS_SELECTOR, ".hub")

                # The settings dialog: the cleartext warning follows the typed address.
                dialog, server_input, path_input = self.open_settings(desktop, hub)
                warning = dialog.find_element(By.CSS_SELECTOR, ".warn")
                self.assertEqual(warning.text, CLEARTEXT_WARNING)  # the service's own http address
                for typed, shown in (("  HTTP://x", CLEARTEXT_WARNING), ("https://x", ""),
                                     ("", ""), ("http", ""), ("http://x", CLEARTEXT_WARNING)):
                    server_input.send_keys(Keys.CONTROL, "a")
                    server_input.send_keys(Keys.BACKSPACE)
                    if typed:
                        server_input.send_keys(typed)
                    desktop.wait(lambda d: warning.text == shown,
                                 message=lambda: f"after {typed!r} the warning reads {warning.text!r}")

                # A refused address shows its error and saves nothing else.
                refused = "ftp://example.com"
                ok, expected_error = desktop.invoke("set_server_url", {"url": refused})
                self.assertEqual((ok, expected_error), ("error", HTTP_ONLY))
                server_input.send_keys(Keys.CONTROL, "a")
                server_input.send_keys(refused)
                path_input.clear()
                path_input.send_keys("/elsewhere")
                Select(dialog.find_element(By.CSS_SELECTOR, "select")).select_by_value("dark")
                dialog.find_element(By.XPATH, ".//button[text()='保存']").click()
                desktop.wait_for_text(By.CSS_SELECTOR, DIALOG_ERROR, expected_error)
                self.assertEqual(dialog.find_element(By.CSS_SELECTOR, ".err").text, expected_error)
                after = self.settings(desktop)
                self.assertEqual((after["server_url"], after["web_entry_path"], after["shell_theme"]),
                                 (service.base_url, "/home", "system"))

                # Editing another field leaves the error; correcting the address takes it away.
                path_input.send_keys("/more")
                self.assertEqual(dialog.find_element(By.CSS_SELECTOR, ".err").text, expected_error)
                server_input.send_keys(Keys.CONTROL, "a")
                server_input.send_keys("https://example.com")
                desktop.wait(lambda d: dialog.find_element(By.CSS_SELECTOR, ".err").text == "",
                             message="the address error stayed after the address was corrected")

                # Escape closes the dialog and removes it from the document.
                server_input.send_keys(Keys.ESCAPE)
                desktop.wait_until_gone(By.CSS_SELECTOR, DIALOG,
                                        message="Escape left the dialog in the document")

    def test_settings_save_stops_at_the_first_failing_step(self):
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "hub"})
            with Desktop(self.home) as desktop:
                hub = desktop.wait_for_element(By.CSS_SELECTOR, ".hub")
                dialog, server_input, path_input = self.open_settings(desktop, hub)
                update_input = dialog.find_element(By.CSS_SELECTOR, ".upd textarea")
                server_input.clear()
                server_input.send_keys("https://elsewhere.example")
                path_input.clear()
                path_input.send_keys("work")
                Select(dialog.find_element(By.CSS_SELECTOR, "select")).select_by_value("dark")
                update_input.send_keys("http://updates.example/latest.json")
                dialog.find_element(By.XPATH, ".//button[text()='保存']").click()

                # The update address is the fourth step: the three before it are saved, it is
                # not, and the dialog stays open with its text.
                desktop.wait_for_text(By.CSS_SELECTOR, DIALOG_ERROR, HTTPS_REQUIRED)
                after = self.settings(desktop)
                self.assertEqual((after["server_url"], after["web_entry_path"], after["shell_theme"],
                                  after["update_override_url"]),
                                 ("https://elsewhere.example", "/work", "dark", None))
                with open(self.home.settings_path) as file:
                    saved = json.load(file)
                self.assertEqual((saved["server_url"], saved["shell_theme"], saved["update_url"]),
                                 ("https://elsewhere.example", "dark", None))
                self.assertTrue(dialog.is_displayed())

    def test_start_up_failure_is_shown(self):
        with Desktop(self.home) as desktop:
            desktop.wait_for_element(By.CSS_SELECTOR, ".hub")
            # The page's module runs again, as at start-up, with a desktop whose get_settings
            # fails.
            failure = desktop.driver.execute_async_script(
                """const done = arguments[0];
                   const invoke = window.vantrel.invoke;
                   window.vantrel.invoke = (name, args) => name === "get_settings"
                     ? Promise.reject("设置文件无法读取") : invoke(name, args);
                   const src = document.querySelector("script[type=module]").src;
                   import(src + "?again").then(() => done(null), (error) => done(String(error)));""")
            self.assertIsNone(failure)
            desktop.wait(lambda d: d.find_element(By.ID, "app").get_attribute("textContent")
                         == "启动失败：设置文件无法读取", message="no start-up failure shown")
            self.assertEqual(desktop.driver.find_elements(By.CSS_SELECTOR, ".hub"), [])
            # The text keeps clear of the window's edges and of the title strip.
            gaps = desktop.driver.execute_script(
                """const app = document.getElementById("app");
                   const range = document.createRange();
                   range.selectNodeContents(document.createTreeWalker(app, NodeFilter.SHOW_TEXT).nextNode());
                   const text = range.getBoundingClientRect();
                   const strip = document.getElementById("titlebar-drag").getBoundingClientRect();
                   return [text.left, innerWidth - text.right, text.top - strip.bottom];""")
            self.assertTrue(all(gap >= 16 for gap in gaps), f"the text sits at {gaps} px from the edges")


if __name__ == "__main__":
    unittest.main()
