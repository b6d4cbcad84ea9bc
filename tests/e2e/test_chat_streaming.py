"""Streaming replies in the classic chat of the real program, against the loopback test service:
a long reply keeps the window painting and stops midway on "停止", a chat view built again while
a reply streams (from the hub or after saving the settings) shows that reply and can stop it, and
an error bubble holds its text once the message list scrolls."""

import contextlib
import json
import unittest

from selenium.webdriver.common.keys import Keys

import page_timing
from harness import By, Desktop, Keychain, PrivateHome, TestService
from test_classic_chat import chat_bodies, event

DELTAS = 4000
DELTA_BYTES = 50
# Generous, so that a heavily loaded machine does not fail the test (504 ms was seen with every
# core busy); before frames were batched the gaps were over a minute. bench/long_reply.py holds
# the real goal.
FRAME_GAP_LIMIT_MS = 2000
LONG_REPLY_TIMEOUT = 60


def long_reply(per_second=0, held_after=None):
    """The long reply; `held_after` deltas into it, the service holds the rest until released."""
    head = DELTAS if held_after is None else held_after
    steps = [event("meta", {"conversation_id": 1}),
             {"deltas": head, "bytes": DELTA_BYTES, "per_second": per_second}]
    if held_after is not None:
        steps += [{"hold": True}, {"deltas": DELTAS - head, "bytes": DELTA_BYTES}]
    return {"steps": steps}


class ChatStreamingTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    @contextlib.contextmanager
    def chat(self, service):
        """The program, signed in, on the chat view."""
        self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
        with Desktop(self.home) as desktop:
            desktop.wait_for_element(By.CSS_SELECTOR, ".login")
            self.assertEqual(desktop.invoke("login", {"username": "alice", "password": "secret"})[0], "ok")
            desktop.driver.refresh()
            desktop.wait_for_element(By.CSS_SELECTOR, ".composer")
            yield desktop

    def composer(self, desktop):
        return (desktop.driver.find_element(By.CSS_SELECTOR, ".composer textarea"),
                desktop.driver.find_element(By.CSS_SELECTOR, ".composer button"))

    def messages(self, desktop):
        """The class and text of each message, read in one script call."""
        return [tuple(m) for m in desktop.read_all(".msgs .msg", "[e.className, e.textContent]")]

    def reply_text(self, desktop):
        return desktop.texts(".msgs .msg.assistant")[-1]

    def test_long_reply_keeps_painting_and_stops_midway(self):
        with Keychain(self.home), TestService() as service, self.chat(service) as desktop:
            driver = desktop.driver
            page_timing.install(driver)
            box, button = self.composer(desktop)

            # As fast as the service can send: the page keeps painting frames all along.
            service.script_reply("POST", "/api/v1/chat", long_reply())
            box.send_keys("长一点", Keys.ENTER)
            desktop.wait(lambda d: button.text == "停止")
            desktop.wait(lambda d: button.text == "发送", timeout=LONG_REPLY_TIMEOUT,
                         message="the long reply never ended")
            frames, arrivals, labels = page_timing.read(driver, "frames", "arrivals", "labels")
            self.assertEqual(len(arrivals), DELTAS)
            gap = page_timing.longest_gap(frames, arrivals[0][0], labels[-1][0])
            self.assertLess(gap, FRAME_GAP_LIMIT_MS, "the window stopped painting while the reply streamed")
            reply = self.reply_text(desktop)
            self.assertEqual(len(reply.encode()), DELTAS * DELTA_BYTES)
            self.assertTrue(reply.startswith("00000 "), reply[:20])
            self.assertIn(f"{DELTAS - 1:05} ", reply[-DELTA_BYTES:])
            # However its text is laid out, the reply takes the room that one text would take.
            sizes = driver.execute_script(
                """const bubble = [...document.querySelectorAll(".msgs .msg.assistant")].pop();
                   const whole = bubble.cloneNode(false);
                   whole.textContent = bubble.textContent;
                   bubble.after(whole);
                   const sizes = [bubble, whole].map((node) => {
                     const box = node.getBoundingClientRect();
                     return [box.width, box.height];
                   });
                   whole.remove();
                   return sizes;""")
            self.assertEqual(sizes[0], sizes[1])

            # Paced: "停止" a quarter of the way through ends the reply where it is. The service
            # holds the reply a third of the way in, however slowly the test reaches its click,
            # and sends the rest once the stop is shown: none of it may arrive.
            driver.find_element(By.XPATH, "//button[text()='＋ 新对话']").click()
            service.script_reply("POST", "/api/v1/chat", long_reply(per_second=1000, held_after=DELTAS // 3))
            page_timing.reset(driver)
            box.send_keys("再长一点", Keys.ENTER)
            desktop.wait(lambda d: d.execute_script("return window.__timing.added") >= len(reply) / 4,
                         message="the paced reply never got a quarter of the way")
            button.click()
            desktop.wait(lambda d: button.text == "发送", message="停止 did not end the reply")
            service.control("release")
            stopped = self.reply_text(desktop)
            self.assertGreater(len(stopped), 0)
            self.assertLess(len(stopped), len(reply) / 2, "the reply ran on after 停止")
            self.assertTrue(reply.startswith(stopped))
            # Nothing reaches the bubble after the stop: the next reply lands in a bubble of its own.
            service.script_reply("POST", "/api/v1/chat", {"steps": [event("delta", {"text": "好的"})]})
            box.send_keys("短一点", Keys.ENTER)
            desktop.wait(lambda d: self.messages(desktop)[-1:] == [("msg assistant", "好的")])
            self.assertEqual(self.messages(desktop)[-3], ("msg assistant", stopped))

    def test_chat_view_built_again_while_a_reply_streams(self):
        def from_the_hub(desktop):
            desktop.driver.find_element(By.XPATH, "//button[text()='枢纽']").click()
            desktop.wait_for_element(By.XPATH, "//button[text()='进入应急对话']").click()

        def after_saving_the_settings(desktop):
            desktop.driver.find_element(By.XPATH, "//button[text()='设置']").click()
            dialog = desktop.wait_for_element(By.CSS_SELECTOR, "#settings-dlg")
            dialog.find_element(By.XPATH, ".//button[text()='保存']").click()

        with Keychain(self.home), TestService() as service, self.chat(service) as desktop:
            for sent, (way, build_again) in enumerate(
                    [("from the hub", from_the_hub), ("after saving the settings", after_saving_the_settings)],
                    start=1):
                with self.subTest(way):
                    service.script_reply("POST", "/api/v1/chat", {"steps": [
                        event("meta", {"conversation_id": 1}), event("delta", {"text": "第一段"}),
                        {"hold": True}, event("delta", {"text": "，第二段"}), {"hold": True}]})
                    box, button = self.composer(desktop)
                    question = f"问题 {sent}"
                    box.send_keys(question, Keys.ENTER)
                    desktop.wait(lambda d: self.messages(desktop)[-1:] == [("msg assistant", "第一段")])
                    old_view = desktop.driver.find_element(By.CSS_SELECTOR, ".layout")

                    build_again(desktop)
                    desktop.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".layout")
                                 and d.find_element(By.CSS_SELECTOR, ".layout") != old_view,
                                 message=f"no new chat view {way}")
                    box, button = self.composer(desktop)
                    desktop.wait(lambda d: self.messages(desktop)[-2:] ==
                                 [("msg user", question), ("msg assistant", "第一段")],
                                 message=lambda: f"the new view showed {self.messages(desktop)}")
                    self.assertEqual(button.text, "停止")

                    # Still streaming: Enter sends nothing and keeps the text.
                    box.send_keys("插一句", Keys.ENTER)
                    self.assertEqual(box.get_attribute("value"), "插一句")
                    box.clear()
                    self.assertEqual(len(chat_bodies(service)), sent)

                    # The reply goes on in the new view; "停止" there ends it.
                    service.control("release")
                    desktop.wait(lambda d: self.messages(desktop)[-1:] == [("msg assistant", "第一段，第二段")],
                                 message=lambda: f"the reply went on elsewhere: {self.messages(desktop)}")
                    button.click()
                    desktop.wait(lambda d: button.text == "发送", message="停止 did not end the reply")
                    desktop.wait_for_texts(".conv.active", ["第一次对话"],
                                           message="the new view's list was not reloaded")
                    self.assertEqual(self.messages(desktop)[-1], ("msg assistant", "第一段，第二段"))
                    service.control("release")

    def test_error_bubble_holds_its_text_in_a_scrolled_list(self):
        history = [{"role": "user" if n % 2 == 0 else "assistant", "content": f"第 {n} 条消息\n" * 3}
                   for n in range(30)]
        with Keychain(self.home), TestService() as service, self.chat(service) as desktop:
            service.script_reply("GET", "/api/v1/conversations/1", {"json": {"id": 1, "messages": history}})
            driver = desktop.driver
            desktop.click(By.CSS_SELECTOR, ".convs .conv")
            desktop.wait(lambda d: len(self.messages(desktop)) == len(history))

            failure = "额度不足，请稍后再试。" * 4
            service.script_reply("POST", "/api/v1/chat", {"steps": [
                event("meta", {"conversation_id": 1}), event("error", {"message": failure})]})
            box, button = self.composer(desktop)
            box.send_keys("还有额度吗", Keys.ENTER)
            desktop.wait(lambda d: self.messages(desktop)[-1:] == [("msg assistant err", failure)])
            desktop.wait(lambda d: button.text == "发送")

            boxes = driver.execute_script(
                """const msgs = document.querySelector(".msgs");
                   const bubble = msgs.querySelector(".msg.err");
                   const range = document.createRange();
                   range.selectNodeContents(bubble);
                   return [msgs.scrollHeight > msgs.clientHeight, bubble.getBoundingClientRect().toJSON(),
                           range.getBoundingClientRect().toJSON()];""")
            scrolled, bubble, content = boxes
            self.assertTrue(scrolled, "the message list does not scroll")
            for inner, outer in (("left", "left"), ("top", "top")):
                self.assertGreaterEqual(content[inner], bubble[outer], json.dumps(boxes))
            for inner, outer in (("right", "right"), ("bottom", "bottom")):
                self.assertLessEqual(content[inner], bubble[outer], json.dumps(boxes))


if __name__ == "__main__":
    unittest.main()
