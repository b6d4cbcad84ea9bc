"""Two people on one computer, in the classic chat of the real program against the loopback test
service: Alice's reply is streaming when her session ends ("退出", another server address saved in
the settings dialog, or the service refusing her token), and Bob signs in next. Bob starts with an
empty chat view, nothing of Alice's reply reaches him later, and his first message goes out
without a conversation."""

import contextlib
import json
import unittest

from selenium.webdriver.common.keys import Keys

from harness import By, Desktop, Keychain, PrivateHome, TestService, wait_until
from test_classic_chat import EXPIRED, event

ALICE_QUESTION = "Alice 的问题"
ALICE_FIRST = "Alice 的回答开头"
ALICE_LATE = "Alice 的回答后半"
BOB_QUESTION = "我是 Bob"
BOB_ANSWER = "给 Bob 的回答"
# Bob's first message exactly as the service must receive it: no conversation.
BOB_BODY = '{"message":"我是 Bob","regenerate":false,"agent_mode":false}'


def add_bob(service):
    service.control("user", {"username": "bob", "password": "hunter2", "token": "token-bob",
                             "user": {"id": 2, "username": "bob", "display_name": "Bob"}})


def chat_requests(service):
    return [r for r in service.requests() if r["method"] == "POST" and r["path"] == "/api/v1/chat"]


class ChatBetweenUsersTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    def messages(self, desktop):
        """The class and text of each message, read in one script call."""
        return [tuple(m) for m in desktop.read_all(".msgs .msg", "[e.className, e.textContent]")]

    def send_label(self, desktop):
        return desktop.texts(".composer button")

    @contextlib.contextmanager
    def alice_streaming(self, service):
        """The program with Alice signed in, a conversation of hers open and her reply to a new
        message streaming: the service has sent its first part and holds the rest, a "meta" that
        names another conversation and more text, until released."""
        self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
        with Desktop(self.home) as desktop:
            desktop.wait_for_element(By.CSS_SELECTOR, ".login")
            self.assertEqual(desktop.invoke("login", {"username": "alice", "password": "secret"})[0], "ok")
            desktop.driver.refresh()
            desktop.wait_for_text(By.CSS_SELECTOR, ".side-foot", "Alice")
            desktop.click(By.CSS_SELECTOR, ".convs .conv")
            desktop.wait(lambda d: self.messages(desktop) == [("msg user", "你好"), ("msg assistant", "你好！")],
                         message=lambda: f"Alice's conversation did not open: {self.messages(desktop)}")

            service.script_reply("POST", "/api/v1/chat", {"steps": [
                event("meta", {"conversation_id": 1}), event("delta", {"text": ALICE_FIRST}),
                {"hold": True},
                event("meta", {"conversation_id": 4242}), event("delta", {"text": ALICE_LATE}),
                {"hold": True}]})
            desktop.driver.find_element(By.CSS_SELECTOR, ".composer textarea").send_keys(ALICE_QUESTION, Keys.ENTER)
            desktop.wait(lambda d: self.messages(desktop)[-2:] ==
                         [("msg user", ALICE_QUESTION), ("msg assistant", ALICE_FIRST)]
                         and self.send_label(desktop) == ["停止"],
                         message=lambda: f"Alice's reply did not start: {self.messages(desktop)}")
            yield desktop

    def bob_starts_afresh(self, desktop, alice_service, bob_service):
        """Bob signs in on the sign-in view shown now; then Alice's held reply is let go."""
        login = desktop.wait_for_element(By.CSS_SELECTOR, ".login")
        self.assertIn(bob_service.base_url, login.find_element(By.CSS_SELECTOR, ".server").text)
        login.find_element(By.CSS_SELECTOR, "input[autocomplete=username]").send_keys("bob")
        login.find_element(By.CSS_SELECTOR, "input[type=password]").send_keys("hunter2", Keys.ENTER)
        desktop.wait_for_text(By.CSS_SELECTOR, ".side-foot", "Bob")
        desktop.wait_for_texts(".convs .conv", ["第一次对话"], message="Bob's list never showed")

        # An empty chat view: nothing of Alice's, no reply running, no conversation chosen.
        self.assertEqual(self.messages(desktop), [])
        self.assertEqual(self.send_label(desktop), ["发送"])
        self.assertEqual(desktop.texts(".conv.active"), [])

        # The rest of Alice's reply leaves the service: it reaches nobody.
        sent_before = alice_service.writes()
        alice_service.control("release")
        wait_until(lambda: alice_service.writes() > sent_before,
                   message="the service never sent the rest of Alice's reply")

        bob_service.script_reply("POST", "/api/v1/chat", {"steps": [
            event("meta", {"conversation_id": 9}), event("delta", {"text": BOB_ANSWER})]})
        chats_before = len(chat_requests(bob_service))
        desktop.driver.find_element(By.CSS_SELECTOR, ".composer textarea").send_keys(BOB_QUESTION, Keys.ENTER)
        bob_only = [("msg user", BOB_QUESTION), ("msg assistant", BOB_ANSWER)]
        desktop.wait(lambda d: self.messages(desktop) == bob_only and self.send_label(desktop) == ["发送"],
                     message=lambda: f"Bob's reply did not end alone: {self.messages(desktop)}")
        requests = chat_requests(bob_service)[chats_before:]
        self.assertEqual([r["body"] for r in requests], [BOB_BODY])
        self.assertIn(["Authorization", "Bearer token-bob"], requests[0]["headers"])

        # Nothing of Alice's reply turns up afterwards either.
        desktop.holds(lambda d: self.messages(desktop) == bob_only
                      and ALICE_LATE not in d.execute_script("return document.body.textContent"),
                      1.0, "Alice's reply reached Bob's chat view")

    def test_signing_out_mid_reply(self):
        with Keychain(self.home), TestService() as service:
            add_bob(service)
            with self.alice_streaming(service) as desktop:
                desktop.click(By.XPATH, "//button[text()='退出']")
                self.bob_starts_afresh(desktop, service, service)

    def test_changing_the_server_mid_reply(self):
        with Keychain(self.home), TestService() as alice_service, TestService() as bob_service:
            add_bob(bob_service)
            with self.alice_streaming(alice_service) as desktop:
                desktop.click(By.XPATH, "//button[text()='设置']")
                dialog = desktop.wait_for_element(By.CSS_SELECTOR, "#settings-dlg")
                server_input = dialog.find_element(By.CSS_SELECTOR, "input[type=text]")
                server_input.clear()
                server_input.send_keys(bob_service.base_url)
                dialog.find_element(By.XPATH, ".//button[text()='保存']").click()
                desktop.wait_until_gone(By.CSS_SELECTOR, "#settings-dlg")
                self.bob_starts_afresh(desktop, alice_service, bob_service)
                self.assertEqual([json.loads(r["body"])["message"] for r in chat_requests(alice_service)],
                                 [ALICE_QUESTION])

    def test_token_refused_mid_reply(self):
        with Keychain(self.home), TestService() as service:
            add_bob(service)
            with self.alice_streaming(service) as desktop:
                # Back from the hub, the list is refused: the sign-in says the login expired.
                service.script_reply("GET", "/api/v1/conversations",
                                     {"status": 401, "json": {"detail": "Not authenticated"}})
                desktop.click(By.XPATH, "//button[text()='枢纽']")
                desktop.click(By.XPATH, "//button[text()='进入应急对话']")
                desktop.wait_for_text(By.CSS_SELECTOR, ".login .err", EXPIRED)
                # The service takes tokens again (and forgets its scripted replies and records;
                # Alice's reply still waits for its release).
                service.control("reset")
                self.bob_starts_afresh(desktop, service, service)


if __name__ == "__main__":
    unittest.main()
