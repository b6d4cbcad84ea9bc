"""The program starts into its main window, which shows the embedded local page: the inline
boot script (admitted by its hash) marks the document, the start-up router replaces the boot
splash by the hub, an injected inline script is refused, and a command call from the page gets
its answer."""

import unittest

from harness import By, Desktop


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


if __name__ == "__main__":
    unittest.main()
