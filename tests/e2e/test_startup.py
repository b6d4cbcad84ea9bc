"""The program starts into its main window, which shows the embedded test page; the page's
inline boot script is admitted by its hash while an injected inline script is refused, and a
command call from the page gets its answer."""

import unittest

from harness import By, Desktop


class StartupTest(unittest.TestCase):
    def test_window_shows_the_page_and_a_command_call_answers(self):
        with Desktop() as desktop:
            driver = desktop.driver
            # The page's own call, made by its module script, shows its answer.
            desktop.wait_for_text(By.ID, "invoke-result", "answer: false")
            self.assertEqual(driver.title, "Vantrel framework test page")
            self.assertTrue(driver.current_url.startswith("vantrel://localhost/"), driver.current_url)
            self.assertEqual(driver.find_element(By.ID, "boot-status").text, "ran")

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
