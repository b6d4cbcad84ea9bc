"""What the user sees of the local page in the real program: the first paint already carries the
saved shell theme (set by the inline boot script, before the style sheet and the module load;
checked also in a document that holds the boot script alone),
and screenshots of the hub in both themes, the settings dialog, a classic chat mid-stream and a
long reply streaming in both themes, kept under build/screenshots/ for a person to look at."""

import os
import subprocess
import unittest

from selenium.webdriver.common.keys import Keys

from harness import BUILD, By, Desktop, Keychain, PrivateHome, TestService
from test_classic_chat import event

SCREENSHOTS = os.path.join(BUILD, "screenshots")
# A blank 1280 x 1024 screen compresses to a few kilobytes; a drawn page is far larger.
MIN_SCREENSHOT_BYTES = 20000


class ScreensTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)
        os.makedirs(SCREENSHOTS, exist_ok=True)

    def screenshot(self, desktop, name):
        """Saves the screen as `name`.png once the page has drawn what it holds now: two
        animation frames have passed, and the screen is not blank (the window's first frames
        may reach the screen later than the page has them)."""
        desktop.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        path = os.path.join(SCREENSHOTS, name + ".png")

        def drawn(driver):
            subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
            return os.path.getsize(path) > MIN_SCREENSHOT_BYTES

        desktop.wait(drawn, message=lambda: f"{path} stays blank ({os.path.getsize(path)} bytes)")

    def set_theme(self, desktop, theme):
        self.assertEqual(desktop.invoke("set_shell_theme", {"theme": theme})[0], "ok")
        desktop.driver.refresh()
        desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")

    def test_first_paint_theme_and_screenshots(self):
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "hub"})
            with Desktop(self.home) as desktop:
                driver = desktop.driver
                desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")

                # The saved theme is on the root element as soon as the page can be asked, and
                # the boot script is the page's only inline script.
                self.assertEqual(desktop.invoke("set_shell_theme", {"theme": "dark"})[0], "ok")
                driver.execute_script("localStorage.setItem('vantrel-shell-theme', 'dark');")
                driver.refresh()
                first = driver.execute_script(
                    """const root = document.documentElement;
                       const inline = document.querySelectorAll('script:not([src])');
                       const later = document.querySelectorAll(
                         'link[rel=stylesheet], script[type=module]');
                       const first = [...later].every((node) => inline[0].compareDocumentPosition(node)
                                                      & Node.DOCUMENT_POSITION_FOLLOWING);
                       return [root.getAttribute('data-theme'), root.getAttribute('data-dark'),
                               inline.length, later.length, first];""")
                # The boot script comes before the style sheet and the module in the document,
                # so it has run before either loads.
                self.assertEqual(first, ["dark", "1", 1, 2, True])

                # The boot script alone, in a document with neither the style sheet nor the
                # module script, already gives the root the stored theme; with nothing stored it
                # follows the system's colour scheme.
                system_dark = driver.execute_script(
                    "return matchMedia('(prefers-color-scheme: dark)').matches;")
                system = ["dark", "1", "1"] if system_dark else ["default", None, "1"]
                for stored, expected in (("dark", ["dark", "1", "1"]),
                                         ("default", ["default", None, "1"]),
                                         (None, system)):
                    driver.execute_script(
                        """if (arguments[0] === null) localStorage.removeItem('vantrel-shell-theme');
                           else localStorage.setItem('vantrel-shell-theme', arguments[0]);""", stored)
                    root = driver.execute_async_script(
                        """const done = arguments[0];
                           const boot = document.querySelector("script:not([src])").textContent;
                           const frame = document.createElement("iframe");
                           frame.srcdoc = "<!doctype html><html><head><script>" + boot +
                             "</" + "script></head><body></body></html>";
                           frame.onload = () => {
                             const root = frame.contentDocument.documentElement;
                             done(["data-theme", "data-dark", "data-vantrel-desktop"]
                               .map((name) => root.getAttribute(name)));
                             frame.remove();
                           };
                           document.body.append(frame);""")
                    self.assertEqual(root, expected, stored)

                self.set_theme(desktop, "default")
                self.assertIsNone(driver.execute_script(
                    "return document.documentElement.getAttribute('data-dark');"))
                self.screenshot(desktop, "hub-light")
                self.set_theme(desktop, "dark")
                self.screenshot(desktop, "hub-dark")

                desktop.click(By.XPATH, "//button[text()='设置']")
                desktop.wait_for_element(By.CSS_SELECTOR, "dialog, [role=dialog]")
                self.screenshot(desktop, "settings-dialog")

                # The classic chat with a tool line (its emoji drawn from the colour emoji font)
                # and a reply that holds after its first piece of text.
                self.assertEqual(desktop.invoke(
                    "login", {"username": "alice", "password": "secret"})[0], "ok")
                driver.get("vantrel://localhost/index.html?shell=1&mode=classic")
                desktop.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".convs .conv"),
                             message="the conversation list never showed")
                desktop.click(By.CSS_SELECTOR, ".convs .conv")
                desktop.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".msgs .msg")) == 2)
                service.script_reply("POST", "/api/v1/chat", {"steps": [
                    event("meta", {"conversation_id": 1}),
                    event("tool_call", {"name": "search"}),
                    event("delta", {"text": "正在整理答案，请稍候"}),
                    {"hold": True}]})
                box = driver.find_element(By.CSS_SELECTOR, ".composer textarea")
                button = driver.find_element(By.CSS_SELECTOR, ".composer button")
                box.send_keys("讲讲今天的安排")
                box.send_keys(Keys.ENTER)
                desktop.wait(lambda d: button.text == "停止")
                desktop.wait(lambda d: desktop.texts(".msgs .msg")[-1:] == ["正在整理答案，请稍候"],
                             message="the first piece never showed")
                self.screenshot(desktop, "classic-chat-streaming")
                button.click()
                desktop.wait(lambda d: button.text == "发送")
                service.control("release")

    def test_long_reply_screenshots(self):
        """A long reply streaming in the light theme, then, after the theme is switched to dark
        in the settings while it streams, in the chat view built again."""
        def reply_length(driver):
            return driver.execute_script(
                "const bubbles = document.querySelectorAll('.msgs .msg.assistant');"
                "return bubbles.length ? bubbles[bubbles.length - 1].textContent.length : 0;")

        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic",
                                      "shell_theme": "default"})
            with Desktop(self.home) as desktop:
                driver = desktop.driver
                desktop.wait_for_element(By.CSS_SELECTOR, ".login")
                self.assertEqual(desktop.invoke(
                    "login", {"username": "alice", "password": "secret"})[0], "ok")
                driver.refresh()
                desktop.click(By.CSS_SELECTOR, ".convs .conv")
                desktop.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".msgs .msg")) == 2)
                # Paced to last far longer than the test takes to stop it, however loaded the
                # machine: the reply still streams at both screenshots and at "停止".
                service.script_reply("POST", "/api/v1/chat", {"steps": [
                    event("meta", {"conversation_id": 1}), event("tool_call", {"name": "search"}),
                    {"deltas": 40000, "per_second": 400}]})
                driver.find_element(By.CSS_SELECTOR, ".composer textarea").send_keys("写一段很长的回答", Keys.ENTER)
                desktop.wait(lambda d: reply_length(d) > 3000, message="the long reply never grew")
                self.screenshot(desktop, "long-reply-light")

                shown = reply_length(driver)
                driver.find_element(By.XPATH, "//button[text()='设置']").click()
                dialog = desktop.wait_for_element(By.CSS_SELECTOR, "#settings-dlg")
                dialog.find_element(By.CSS_SELECTOR, "select option[value=dark]").click()
                dialog.find_element(By.XPATH, ".//button[text()='保存']").click()
                desktop.wait(lambda d: d.execute_script("return document.documentElement.hasAttribute('data-dark');"))
                desktop.wait(lambda d: reply_length(d) > shown + 3000, message="the reply stopped growing")
                self.screenshot(desktop, "long-reply-dark")
                button = driver.find_element(By.CSS_SELECTOR, ".composer button")
                self.assertEqual(button.text, "停止")
                button.click()
                desktop.wait(lambda d: button.text == "发送")


if __name__ == "__main__":
    unittest.main()
