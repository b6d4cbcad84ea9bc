"""Replies that arrive far faster than the page can show them, in the classic chat of the real
program against the loopback test service: a burst (1 MB sent at once) and a flood (many MB sent
as fast as the socket takes them). Either is shown whole and exact; the page takes the reply in
no faster than it shows it, and the program's own process does not grow with what the page has
not yet taken."""

import contextlib
import unittest

from selenium.webdriver.common.keys import Keys

import page_timing
from harness import By, Desktop, Keychain, PrivateHome, TestService
from long_reply_text import reply_text
from process_memory import PeakMemory, process_below
from test_classic_chat import event

BURST_DELTAS, BURST_BYTES = 20_000, 50  # 1 MB
FLOOD_DELTAS, FLOOD_BYTES = 30_000, 200  # 6 MB
# What the page may hold back unshown when the reply's last delta reaches it: what it takes in
# while it is behind (65,536 characters) and the batch that brought it there, with room to spare.
# A page that takes the reply as fast as it arrives holds nearly all of it then.
UNSHOWN_LIMIT_CHARS = 131_072
# The program's own process during the flood. Before the page held the reply back, it grew with
# the flood (by 19 MiB for these 6 MB, by 147 MiB for 40 MB); now by a few, whatever its size.
FLOOD_GROWTH_LIMIT_MIB = 12.0
# Only a reply that stops short reaches these; a loaded machine shows a flood in a minute or two.
BURST_TIMEOUT = 120
FLOOD_TIMEOUT = 240


def unshown_at_last_delta(arrivals, applied):
    """The characters that had reached the page but were not yet on screen when its last delta
    arrived, from the page's records ([time, characters so far])."""
    last_arrival, arrived = arrivals[-1]
    shown = 0
    for time, count in applied:
        if time > last_arrival:
            break
        shown = count
    return arrived - shown


class FastRepliesTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    @contextlib.contextmanager
    def chat(self, service):
        """The program, signed in, on the chat view, recording the page's timing."""
        self.home.write_settings({"server_url": service.base_url, "startup_mode": "classic"})
        with Desktop(self.home) as desktop:
            desktop.wait_for_element(By.CSS_SELECTOR, ".login")
            self.assertEqual(desktop.invoke("login", {"username": "alice", "password": "secret"})[0], "ok")
            desktop.driver.refresh()
            desktop.wait_for_element(By.CSS_SELECTOR, ".composer")
            page_timing.install(desktop.driver)
            yield desktop

    def send_and_wait(self, desktop, service, deltas, size, timeout):
        """Sends a message answered by `deltas` deltas of `size` bytes at once; returns once the
        reply has ended and is on screen (the button reads "发送" again)."""
        service.script_reply("POST", "/api/v1/chat", {"steps": [
            event("meta", {"conversation_id": 1}), {"deltas": deltas, "bytes": size}]})
        desktop.driver.find_element(By.CSS_SELECTOR, ".composer textarea").send_keys("说快一点", Keys.ENTER)
        button = desktop.driver.find_element(By.CSS_SELECTOR, ".composer button")
        desktop.wait(lambda d: button.text == "发送" and d.execute_script("return window.__timing.arrived > 0;"),
                     timeout=timeout, message="the reply never ended")

    def check_shown_whole(self, desktop, deltas, size):
        arrivals, applied = page_timing.read(desktop.driver, "arrivals", "applied")
        self.assertEqual(len(arrivals), deltas)
        shown = desktop.texts(".msgs .msg.assistant")[-1]
        expected = reply_text(deltas, size)
        self.assertEqual(len(shown), len(expected))
        self.assertTrue(shown == expected, "the reply on screen differs from the one sent")
        unshown = unshown_at_last_delta(arrivals, applied)
        self.assertLessEqual(unshown, UNSHOWN_LIMIT_CHARS,
                             "the page took the reply in far faster than it showed it")

    def test_a_burst_is_shown_whole(self):
        with Keychain(self.home), TestService() as service, self.chat(service) as desktop:
            self.send_and_wait(desktop, service, BURST_DELTAS, BURST_BYTES, BURST_TIMEOUT)
            self.check_shown_whole(desktop, BURST_DELTAS, BURST_BYTES)

    def test_a_flood_is_shown_whole_and_the_program_stays_small(self):
        with Keychain(self.home), TestService() as service, self.chat(service) as desktop:
            program = process_below(desktop, "vantrel-desktop")
            with PeakMemory(program) as memory:
                self.send_and_wait(desktop, service, FLOOD_DELTAS, FLOOD_BYTES, FLOOD_TIMEOUT)
            self.assertLess(memory.growth, FLOOD_GROWTH_LIMIT_MIB,
                            "the program held what the page had not yet taken")
            self.check_shown_whole(desktop, FLOOD_DELTAS, FLOOD_BYTES)


if __name__ == "__main__":
    unittest.main()
