"""The real program where the desktop gives it less than it would like, against the loopback test
service and a private keychain:

- a libcurl that cannot be loaded (a broken file found first on the library path): every request
  answers with the HTTP client's error, and the window and its page go on;
- a soft limit of 1,024 open files, a desktop session's usual one, with a thousand chats held
  open: the program raises its limit to the hard one, and a command still answers;
- a hard limit of 1,024 too, which cannot be raised: the chats that find no descriptor to spare
  fail with a network error, and the program runs on."""

import os
import resource
import unittest

from harness import By, Desktop, Keychain, PrivateHome, TestService

CHATS = 1000
DESKTOP_LIMIT = 1024
# How long a thousand chats may take to be held (each reads the keychain and connects): sized
# for a heavily loaded machine; a correct program takes a few seconds.
HOLD_TIMEOUT = 180
HELD_REPLY = {"steps": [{"write": "event: meta\ndata: {}\n\n"}, {"hold": True}]}
NO_DESCRIPTOR = "no file descriptor is left for a new connection (too many open files)"


def open_chats(desktop, count):
    """Starts `count` chats from the page at once. Each counts in the page as held once its first
    event has arrived, or as failed with its error text."""
    desktop.driver.execute_script(
        """const count = arguments[0];
           window.__chats = {held: 0, failed: []};
           for (let i = 0; i < count; i++) {
             const channel = new window.vantrel.Channel();
             let first = true;
             channel.onmessage = () => {
               if (first) window.__chats.held++;
               first = false;
             };
             window.vantrel.invoke("chat_send", {req: {message: "hi"}, onEvent: channel})
               .catch((error) => window.__chats.failed.push(String(error)));
           }""", count)


def chats(desktop):
    """(held, failure texts) of the chats the page started."""
    return tuple(desktop.driver.execute_script("return [window.__chats.held, window.__chats.failed];"))


class ScarceResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The test service holds a connection per chat: it may have as many files as allowed.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        cls.hard_limit = hard

    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    def signed_in(self, desktop):
        desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")
        self.assertEqual(desktop.invoke("login", {"username": "alice", "password": "secret"})[0], "ok")

    def assert_running(self, desktop):
        """The window's page still answers commands and shows the hub."""
        self.assertEqual(desktop.invoke("get_settings")[0], "ok")
        desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")

    def test_without_libcurl_requests_fail_and_the_window_stays(self):
        libraries = os.path.join(self.home.path, "libraries")
        os.makedirs(libraries)
        with open(os.path.join(libraries, "libcurl.so.4"), "w") as broken:
            broken.write("not a library\n")
        self.home.env["LD_LIBRARY_PATH"] = libraries
        with Desktop(self.home) as desktop:
            desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")
            for _ in range(2):
                self.assertEqual(desktop.invoke("login", {"username": "alice", "password": "secret"}),
                                 ("error", "无法连接服务器：libcurl could not be initialised"))
            self.assert_running(desktop)

    def test_a_thousand_chats_held_under_a_soft_limit_of_1024(self):
        if self.hard_limit < 4 * DESKTOP_LIMIT:
            self.skipTest(f"the hard limit of open files is only {self.hard_limit}")
        with Keychain(self.home), TestService() as service:
            service.script_reply("POST", "/api/v1/chat", HELD_REPLY)
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "hub"})
            with Desktop(self.home, file_limit=(DESKTOP_LIMIT, self.hard_limit)) as desktop:
                self.signed_in(desktop)
                open_chats(desktop, CHATS)
                desktop.wait(lambda d: chats(desktop) == (CHATS, []), HOLD_TIMEOUT,
                             lambda: f"not every chat was held: (held, failures) {chats(desktop)}")
                state, user = desktop.invoke("session")
                self.assertEqual(state, "ok", user)
                self.assertEqual(user["username"], "alice")
                self.assert_running(desktop)

    def test_chats_past_a_hard_limit_of_1024_fail_and_the_program_runs_on(self):
        with Keychain(self.home), TestService() as service:
            service.script_reply("POST", "/api/v1/chat", HELD_REPLY)
            self.home.write_settings({"server_url": service.base_url, "startup_mode": "hub"})
            with Desktop(self.home, file_limit=(DESKTOP_LIMIT, DESKTOP_LIMIT)) as desktop:
                self.signed_in(desktop)
                open_chats(desktop, CHATS)
                desktop.wait(lambda d: chats(desktop)[0] + len(chats(desktop)[1]) == CHATS, HOLD_TIMEOUT,
                             lambda: f"not every chat was held or failed: (held, failures) {chats(desktop)}")
                held, failures = chats(desktop)
                self.assertGreater(held, 500)
                self.assertEqual(set(failures), {"无法连接服务器：error sending request for url ("
                                                 f"{service.base_url}/api/v1/chat): {NO_DESCRIPTOR}"})
                # The command reads the keychain (GLib then needs descriptors of its own) and asks
                # the service, which it may find no descriptor for.
                state, answer = desktop.invoke("session")
                if state == "error":
                    self.assertTrue(answer.endswith(NO_DESCRIPTOR), answer)
                else:
                    self.assertEqual(answer["username"], "alice")
                self.assert_running(desktop)


if __name__ == "__main__":
    unittest.main()
