"""How the local page of the real program fits long texts: an address, a user name, a
conversation title, a message and an error without a break point wrap or are cut with an
ellipsis inside their box, each box keeps its width limit and the page never scrolls sideways,
at three window sizes in both themes. The settings dialog's update address shows its
placeholder whole. Measured as boxes in the page, not compared as pictures."""

import json
import unittest

from harness import By, Desktop, Keychain, PrivateHome, TestService

SIZES = ((800, 600), (1180, 800), (1920, 1080))
THEMES = ("default", "dark")
# Percent-encoded by the desktop into one word of 100 characters or more without a break point.
LONG_PATH = "/智能法务平台/工作台"
UNBROKEN = "ERR-" + "0123456789ABCDEF" * 8
LONG_NAME = "Administrator." + "x" * 100
LONG_TITLE = "Quarterly-report-" + "y" * 120

# Measures the box that `selector` matches: its width, every element or text in it that reaches
# past its sides, every clipped text that is not cut with an ellipsis, and whether the page
# scrolls sideways. Text inside an element that clips it is judged by that element's box.
MEASURE = """
const box = document.querySelector(arguments[0]);
if (!box) return null;
const outer = box.getBoundingClientRect();
const name = (node) => node.nodeType === Node.TEXT_NODE
  ? JSON.stringify(node.data.slice(0, 24))
  : node.tagName.toLowerCase() + (node.className ? "." + String(node.className).replace(/ /g, ".") : "");
const outside = (rect) => rect.width > 0 && (rect.left < outer.left - 0.5 || rect.right > outer.right + 0.5);
const clips = (element) => getComputedStyle(element).overflowX !== "visible";
const fields = "input, textarea, select";
const stickingOut = [];
const cutWithoutEllipsis = [];
for (const element of box.querySelectorAll("*")) {
  if (outside(element.getBoundingClientRect())) stickingOut.push(name(element));
  if (!element.matches(fields) && clips(element) && element.scrollWidth > element.clientWidth + 1
      && getComputedStyle(element).textOverflow !== "ellipsis") cutWithoutEllipsis.push(name(element));
}
const texts = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
for (let node = texts.nextNode(); node; node = texts.nextNode()) {
  let clipped = false;
  for (let e = node.parentElement; e && e !== box; e = e.parentElement) clipped ||= clips(e);
  const range = document.createRange();
  range.selectNodeContents(node);
  if (!clipped && outside(range.getBoundingClientRect())) stickingOut.push(name(node));
}
const root = document.documentElement;
return { width: outer.width, stickingOut, cutWithoutEllipsis,
         sideways: root.scrollWidth > root.clientWidth };
"""

# Whether a text field could show its placeholder whole: a copy of it holding the placeholder as
# its text needs no more room than the field has.
PLACEHOLDER_FITS = """
const field = document.querySelector(arguments[0]);
const probe = field.cloneNode(false);
probe.value = field.placeholder;
field.after(probe);
const sizes = [probe.scrollWidth, probe.clientWidth, probe.scrollHeight, probe.clientHeight];
probe.remove();
return [field.placeholder, sizes];
"""


class PageLayoutTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    def call(self, desktop, command, args=None):
        ok, answer = desktop.invoke(command, args)
        self.assertEqual(ok, "ok", f"{command}: {answer}")
        return answer

    def at_every_size(self, desktop, theme, boxes, also=None):
        """Checks each of `boxes` ((selector, width limit or None)) at every window size; `also`
        checks more at each size."""
        for width, height in SIZES:
            desktop.driver.set_window_size(width, height)
            desktop.wait(lambda d: d.execute_script("return innerWidth;") == width,
                         message=f"the window never became {width} px wide")
            for selector, limit in boxes:
                with self.subTest(theme=theme, size=(width, height), box=selector):
                    found = desktop.driver.execute_script(MEASURE, selector)
                    self.assertIsNotNone(found, f"no {selector}")
                    report = json.dumps(found, ensure_ascii=False)
                    if limit is not None:
                        self.assertLessEqual(found["width"], limit + 0.5, report)
                    self.assertEqual(found["stickingOut"], [], report)
                    self.assertEqual(found["cutWithoutEllipsis"], [], report)
                    self.assertFalse(found["sideways"], "the page scrolls sideways: " + report)
            if also:
                with self.subTest(theme=theme, size=(width, height)):
                    also()

    def test_long_texts_stay_inside_their_boxes(self):
        with Keychain(self.home), TestService() as service:
            far_server = service.base_url + LONG_PATH
            # The same service behind the long address refuses the sign-in with a long text.
            service.script_reply("POST", LONG_PATH + "/api/v1/auth/login",
                                 {"status": 401, "json": {"detail": "账号已锁定：" + UNBROKEN}})
            # Signed in at the plain address: a long name, a long title and a long message.
            service.script_reply("GET", "/api/v1/auth/me",
                                 {"json": {"id": 1, "username": "alice", "display_name": LONG_NAME}})
            service.script_reply("GET", "/api/v1/conversations", {"json": [{"id": 1, "title": LONG_TITLE}]})
            service.script_reply("GET", "/api/v1/conversations/1", {"json": {"id": 1, "messages": [
                {"role": "user", "content": UNBROKEN}, {"role": "assistant", "content": UNBROKEN}]}})
            self.home.write_settings({"server_url": far_server, "startup_mode": "hub"})
            with Desktop(self.home) as desktop:
                driver = desktop.driver
                for theme in THEMES:
                    self.call(desktop, "set_server_url", {"url": far_server})
                    self.call(desktop, "set_shell_theme", {"theme": theme})
                    driver.get(Desktop.SHELL_PAGE)
                    desktop.wait_for_element(By.CSS_SELECTOR, ".hub")
                    self.assertEqual(driver.execute_script(
                        "return document.documentElement.hasAttribute('data-dark');"), theme == "dark")
                    shown = driver.find_element(By.CSS_SELECTOR, ".hub .server .muted").get_attribute("textContent")
                    self.assertGreaterEqual(len(shown), 100)
                    self.assertNotIn(" ", shown)
                    self.at_every_size(desktop, theme, [(".hub", 720)])

                    desktop.click(By.XPATH, "//button[text()='设置']")
                    desktop.wait_for_element(By.CSS_SELECTOR, "#settings-dlg")
                    field = "#settings-dlg .upd textarea, #settings-dlg .upd input[type=text]"

                    def placeholder_fits():
                        placeholder, (wide, has_wide, high, has_high) = driver.execute_script(
                            PLACEHOLDER_FITS, field)
                        self.assertTrue(placeholder.startswith("留空使用构建默认："), placeholder)
                        cut_off = f"the placeholder {placeholder!r} is cut off"
                        self.assertLessEqual(wide, has_wide, cut_off)
                        self.assertLessEqual(high, has_high, cut_off)

                    self.at_every_size(desktop, theme, [("#settings-dlg", 420)], also=placeholder_fits)
                    desktop.click(By.XPATH, "//dialog//button[text()='取消']")
                    desktop.wait_until_gone(By.CSS_SELECTOR, "#settings-dlg")

                    driver.get(Desktop.SHELL_PAGE + "&mode=classic")
                    login = desktop.wait_for_element(By.CSS_SELECTOR, ".login")
                    login.find_element(By.CSS_SELECTOR, "input[autocomplete=username]").send_keys("alice")
                    login.find_element(By.CSS_SELECTOR, "input[type=password]").send_keys("secret")
                    login.find_element(By.XPATH, ".//button[text()='登录']").click()
                    desktop.wait_for_text(By.CSS_SELECTOR, ".login .err", UNBROKEN)
                    self.at_every_size(desktop, theme, [(".login", 360)])

                    self.call(desktop, "set_server_url", {"url": service.base_url})
                    self.call(desktop, "login", {"username": "alice", "password": "secret"})
                    driver.get(Desktop.SHELL_PAGE + "&mode=classic")
                    desktop.click(By.CSS_SELECTOR, ".convs .conv")
                    desktop.wait(lambda d: desktop.texts(".msgs .msg") == [UNBROKEN, UNBROKEN],
                                 message=lambda: f"the conversation shows {desktop.texts('.msgs .msg')}")
                    desktop.wait_for_texts(".side-foot .muted", [LONG_NAME])
                    self.at_every_size(desktop, theme, [(".side", 260), (".main", None)])


if __name__ == "__main__":
    unittest.main()
