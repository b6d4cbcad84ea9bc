"""The classic emergency chat of the local page in the real program, against the loopback test
service and a private keychain: sign-in (once however often Enter is pressed, and the message box
focused after it), the conversation list, a streamed reply with every event the service sends, the
composer's keys, stopping a reply (also in the moment it is sent) and an expired sign-in."""

import json
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from harness import By, Desktop, Keychain, PrivateHome, TestService

EXPIRED = "登录已过期，请重新登录"


def chat_bodies(service):
    """The message and conversation of each chat request the service received, in order
    ("none" when the request named no conversation)."""
    bodies = [json.loads(r["body"]) for r in service.requests()
              if r["method"] == "POST" and r["path"] == "/api/v1/chat"]
    return [(body["message"], body.get("conversation_id", "none")) for body in bodies]


def conversations(desktop):
    """The text and title of each row of the conversation list, read in one script call."""
    return desktop.read_all(".side .convs .conv", "[e.textContent, e.title]")


def event(name, data):
    return {"write": f"event: {name}\ndata: {json.dumps(data, ensure_ascii=False)}\n\n"}


def logins(service):
    return [r for r in service.requests() if r["method"] == "POST" and r["path"] == "/api/v1/auth/login"]


# Records every message the page's chat channels receive (window.__channelMessages), as the
# desktop delivers them, and hands each on to the page unchanged.
RECORD_CHANNEL_MESSAGES = """
const Channel = window.vantrel.Channel;
window.__channelMessages = [];
window.vantrel.Channel = class extends Channel {
  set onmessage(handler) { this.pageHandler = handler; }
  get onmessage() {
    return (message) => {
      window.__channelMessages.push(message);
      this.pageHandler?.(message);
    };
  }
};
"""

# Enter in the message box and a click on "停止" in one go: the stop reaches the desktop as a rule
# before the send has set up the reply's cancel. Gives the button's label between the two.
ENTER_AND_STOP = """
window.__channelMessages = [];
const box = document.querySelector(".composer textarea");
box.value = arguments[0];
box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
const button = document.querySelector(".composer button");
const label = button.textContent;
button.click();
return label;
"""


def reply_text_of(messages):
    """What the bubble must show for the channel messages of a reply without errors that was
    stopped before any of its text was on screen: "（已停止）" when the stop took effect, else
    the reply whole ("…" when it brought no text)."""
    if any(m["event"] == "aborted" for m in messages):
        return "（已停止）"
    return "".join(m["data"].get("text", "") for m in messages if m["event"] == "delta") or "…"


class ClassicChatTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    def messages(self, desktop):
        """The class and text of each message, read in one script call."""
        return [tuple(m) for m in desktop.read_all(".msgs .msg", "[e.className, e.textContent]")]

    def wait_for_messages(self, desktop, holds, message):
        desktop.wait(lambda d: holds(self.messages(desktop)),
                     message=lambda: f"{message}: the messages are {self.messages(desktop)}")

    def sign_in_and_reload(self, desktop):
        """Signs in through the command from the sign-in view and loads the page again."""
        desktop.wait_for_element(By.CSS_SELECTOR, ".login")
        self.assertEqual(desktop.invoke("login", {"username": "alice", "password": "secret"})[0], "ok")
        desktop.driver.refresh()

    def composer(self, desktop):
        return (desktop.driver.find_element(By.CSS_SELECTOR, ".composer textarea"),
                desktop.driver.find_element(By.CSS_SELECTOR, ".composer button"))

    def test_sign_in_list_and_streamed_reply(self):
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
            service.script_reply("GET", "/api/v1/conversations",
                         {"json": [{"id": 12, "title": ""}, {"id": 1, "title": "第一次对话"}]})
            with Desktop(self.home) as desktop:
                driver = desktop.driver
                login = desktop.wait_for_element(By.CSS_SELECTOR, ".login")
                self.assertIn(service.base_url, login.find_element(By.CSS_SELECTOR, ".server").text)
                name = login.find_element(By.CSS_SELECTOR, "input[autocomplete=username]")
                password = login.find_element(By.CSS_SELECTOR, "input[type=password]")

                # A refused sign-in shows the service's own text and lets the user try again.
                name.send_keys("alice")
                password.send_keys("wrong")
                login.find_element(By.XPATH, ".//button[text()='登录']").click()
                desktop.wait_for_text(By.CSS_SELECTOR, ".login .err", "用户名或密码错误")
                desktop.wait(lambda d: login.find_element(By.XPATH, ".//button[text()='登录']").is_enabled())

                # Enter in the password field signs in; the list falls back to "会话 <id>".
                password.clear()
                password.send_keys("secret", Keys.ENTER)
                desktop.wait_for_text(By.CSS_SELECTOR, ".layout .side", "Alice")
                expected = [["会话 12", "会话 12"], ["第一次对话", "第一次对话"]]
                desktop.wait(lambda d: conversations(desktop) == expected,
                             message=lambda: f"the list shows {conversations(desktop)}")

                # A blank message is not sent and stays in the box; Shift+Enter breaks the line.
                box, button = self.composer(desktop)
                box.send_keys("   ", Keys.ENTER)
                self.assertEqual(box.get_attribute("value"), "   ")
                box.clear()
                box.send_keys("a")
                ActionChains(driver).key_down(Keys.SHIFT).send_keys(Keys.ENTER) \
                    .key_up(Keys.SHIFT).perform()
                box.send_keys("b")
                self.assertEqual(box.get_attribute("value"), "a\nb")
                self.assertEqual(self.messages(desktop), [])
                self.assertEqual(chat_bodies(service), [])

                # Enter sends; each event of the reply lands where it belongs.
                service.script_reply("POST", "/api/v1/chat", {"steps": [
                    event("meta", {"conversation_id": 12}),
                    event("tool_call", {"name": "search"}),
                    event("delta", {"text": "Hel"}),
                    {"pause_ms": 100},
                    event("delta", {"text": "lo"}),
                    event("error", {"message": "额度不足"}),
                ]})
                box.send_keys(Keys.ENTER)
                self.wait_for_messages(desktop, lambda shown: shown ==
                                       [("msg user", "a\nb"), ("msg assistant err", "额度不足")],
                                       "the reply did not show")
                self.assertEqual(box.get_attribute("value"), "")
                # The tool call stands just before the reply.
                self.assertEqual(desktop.read_all(
                    ".msgs .tool", "[e.textContent, e.nextElementSibling.classList.contains('assistant')]"),
                    [["🔧 调用工具：search", True]])
                desktop.wait(lambda d: button.text == "发送")
                desktop.wait_for_texts(".conv.active", ["会话 12"],
                                       message="the new conversation was never highlighted")
                self.assertEqual(chat_bodies(service), [("a\nb", "none")])

    def test_stop_and_expired_sign_in(self):
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
            with Desktop(self.home) as desktop:
                # Signed in through the command, the next classic entry opens the chat at once.
                self.sign_in_and_reload(desktop)
                desktop.wait_for_texts(".convs .conv", ["第一次对话"],
                                       message="the list never showed the conversation")
                desktop.click(By.CSS_SELECTOR, ".convs .conv")
                self.wait_for_messages(desktop, lambda shown: shown ==
                                       [("msg user", "你好"), ("msg assistant", "你好！")],
                                       "the conversation did not open")

                # "停止" before the first delta: the reply reads "（已停止）".
                service.script_reply("POST", "/api/v1/chat", {"steps": [
                    event("meta", {"conversation_id": 1}), {"hold": True}]})
                box, button = self.composer(desktop)
                box.send_keys("慢一点", Keys.ENTER)
                desktop.wait(lambda d: button.text == "停止")
                desktop.wait(lambda d: len(chat_bodies(service)) == 1)
                button.click()
                self.wait_for_messages(desktop, lambda shown: shown[-1:] == [("msg assistant", "（已停止）")],
                                       "the stopped reply did not say so")
                desktop.wait(lambda d: button.text == "发送")
                service.control("release")
                self.assertEqual(chat_bodies(service), [("慢一点", 1)])

                # "停止" after the first delta keeps the partial reply.
                service.script_reply("POST", "/api/v1/chat", {"steps": [
                    event("meta", {"conversation_id": 1}), event("delta", {"text": "说到一半"}),
                    {"hold": True}]})
                box.send_keys("再说说", Keys.ENTER)
                self.wait_for_messages(desktop, lambda shown: shown[-1:] == [("msg assistant", "说到一半")],
                                       "the first delta never showed")
                button.click()
                desktop.wait(lambda d: button.text == "发送")
                self.assertEqual(self.messages(desktop)[-1], ("msg assistant", "说到一半"))
                service.control("release")

                # The service refuses the token: back to the sign-in with the expiry text.
                service.script_reply("POST", "/api/v1/chat",
                             {"status": 401, "json": {"detail": "Not authenticated"}})
                box.send_keys("还在吗", Keys.ENTER)
                desktop.wait_for_text(By.CSS_SELECTOR, ".login .err", EXPIRED)
                self.assertFalse(desktop.invoke("get_settings")[1]["has_token"])

    def test_enter_while_signing_in_and_the_focus_after(self):
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
            # The service holds the sign-in until released.
            answer = {"access_token": "token-alice", "user": {"id": 1, "username": "alice", "display_name": "Alice"}}
            service.script_reply("POST", "/api/v1/auth/login", {"content_type": "application/json", "steps": [
                {"hold": True}, {"write": json.dumps(answer)}]})
            with Desktop(self.home) as desktop:
                login = desktop.wait_for_element(By.CSS_SELECTOR, ".login")
                login.find_element(By.CSS_SELECTOR, "input[autocomplete=username]").send_keys("alice")
                password = login.find_element(By.CSS_SELECTOR, "input[type=password]")
                password.send_keys("secret", Keys.ENTER)
                desktop.wait(lambda d: len(logins(service)) == 1, message="Enter did not sign in")

                # Enter again, also after the password was changed: no second sign-in.
                password.send_keys(Keys.ENTER)
                password.send_keys("2", Keys.ENTER)
                desktop.holds(lambda d: len(logins(service)) == 1, 1.0,
                              "Enter sent another sign-in while one was running")
                service.control("release")

                # Signed in, the message box has the focus: typing goes there.
                desktop.wait_for_text(By.CSS_SELECTOR, ".side-foot", "Alice")
                desktop.wait(lambda d: d.execute_script(
                    "return document.activeElement?.matches('.composer textarea') ?? false;"),
                    message="the message box did not get the focus")
                self.assertEqual(len(logins(service)), 1)
                self.assertEqual(json.loads(logins(service)[0]["body"]),
                                 {"username": "alice", "password": "secret"})

    def test_stop_right_after_enter(self):
        """A click on "停止" together with Enter, before the desktop has begun the send, still
        stops the reply as soon as it can, and the bubble shows what the reply brought."""
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
            with Desktop(self.home) as desktop:
                self.sign_in_and_reload(desktop)
                button = desktop.wait_for_element(By.CSS_SELECTOR, ".composer button")
                desktop.driver.execute_script(RECORD_CHANNEL_MESSAGES)
                cases = [
                    # The service holds the reply: only the stop can end it.
                    ("held before any text", True,
                     [event("meta", {"conversation_id": 1}), {"hold": True}, event("delta", {"text": "不该出现"})]),
                    ("held after some text", True,
                     [event("meta", {"conversation_id": 1}), event("delta", {"text": "前一半"}), {"hold": True},
                      event("delta", {"text": "后一半"})]),
                    # The reply may be over before the stop can reach it: then it stays whole.
                    ("over at once", False,
                     [event("meta", {"conversation_id": 1}), event("delta", {"text": "完整的回答"})]),
                ]
                # A held reply that was stopped stays held in the service until it ends.
                for name, held, steps in cases:
                    with self.subTest(name):
                        service.script_reply("POST", "/api/v1/chat", {"steps": steps})
                        self.assertEqual(desktop.driver.execute_script(ENTER_AND_STOP, name), "停止")
                        desktop.wait(lambda d: button.text == "发送",
                                     message=f"{name}: the reply never ended")
                        received = desktop.driver.execute_script("return window.__channelMessages;")
                        if held:
                            # Ended while the service still held it: the stop took effect.
                            self.assertIn("aborted", [m["event"] for m in received])
                        self.assertEqual(self.messages(desktop)[-2:],
                                         [("msg user", name), ("msg assistant", reply_text_of(received))],
                                         f"the channel brought {received}")

    def test_settings_keep_the_user_only_for_the_same_address(self):
        with Keychain(self.home), TestService() as service:
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
            with Desktop(self.home) as desktop:
                self.sign_in_and_reload(desktop)
                desktop.wait_for_text(By.CSS_SELECTOR, ".side-foot", "Alice")
                host_and_port = service.base_url.removeprefix("http://")

                def save_server(address):
                    desktop.click(By.XPATH, "//button[text()='设置']")
                    dialog = desktop.wait_for_element(By.CSS_SELECTOR, "#settings-dlg")
                    server_input = dialog.find_element(By.CSS_SELECTOR, "input[type=text]")
                    server_input.clear()
                    server_input.send_keys(address)
                    dialog.find_element(By.XPATH, ".//button[text()='保存']").click()
                    desktop.wait_until_gone(By.CSS_SELECTOR, "#settings-dlg",
                                            message=f"saving {address!r} left the dialog open")

                # Written differently but the same address once normalised: still signed in.
                save_server(f"  HTTP://{host_and_port}/  ")
                desktop.wait_for_text(By.CSS_SELECTOR, ".side-foot", "Alice")
                self.assertEqual(desktop.invoke("get_settings")[1]["server_url"], service.base_url)

                # Another address: the user is forgotten and the sign-in names the new server.
                other = f"http://localhost:{host_and_port.split(':')[1]}"
                save_server(other)
                desktop.wait_for_text(By.CSS_SELECTOR, ".login .server", other)


if __name__ == "__main__":
    unittest.main()
