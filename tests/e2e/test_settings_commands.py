"""The settings, session and navigation commands through real calls from the page: the first
start's settings, each setter's answer, memory and file, the keychain session of the current
server address, and where the main window goes."""

import json
import os
import unittest

from harness import Desktop, Keychain, PrivateHome, TestService
from raw_calls import build_value, call, call_all

NO_KEY = "本构建未内置更新验签公钥，自动更新关闭"
SWITCHED_OFF = "已在设置中关闭"
HTTPS_REQUIRED = "更新地址必须使用 https（更新包验签之外，还要保证清单传输安全）"


class SettingsCommandsTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)
        self.has_key = build_value("kPublicKey").strip() != ""
        self.default_endpoint = build_value("DEFAULT_UPDATE_ENDPOINT")

    def expected_update(self, endpoint, switched_off=False):
        """auto_update, endpoint, reason for a usable endpoint under this build's key."""
        if not self.has_key:
            return {"auto_update": False, "endpoint": endpoint, "reason": NO_KEY}
        if switched_off:
            return {"auto_update": False, "endpoint": endpoint, "reason": SWITCHED_OFF}
        return {"auto_update": True, "endpoint": endpoint, "reason": None}

    def settings(self, desktop):
        ok, answer = call(desktop, "get_settings")
        self.assertTrue(ok, answer)
        return answer

    def saved(self):
        with open(self.home.settings_path, encoding="utf-8") as file:
            return json.load(file)

    def test_first_start_setters_and_session(self):
        with Keychain(self.home), TestService() as service, Desktop(self.home, first_start=True) as desktop:
            default_server = build_value("DEFAULT_SERVER_URL")
            update = self.expected_update(self.default_endpoint)
            first = {
                "auto_update": update["auto_update"],
                "cleartext": False,
                "default_server_url": default_server,
                "deploy_mode": "saas",
                "has_token": False,
                "overlay_title_bar": True,
                "server_url": default_server,
                "shell_theme": "system",
                "startup_mode": "web",
                "update_default_url": self.default_endpoint,
                "update_endpoint": update["endpoint"],
                "update_has_pubkey": self.has_key,
                "update_override_url": None,
                "update_reason": update["reason"],
                "update_user_enabled": None,
                "version": "1.1.0",
                "web_app_url": default_server + "/home",
                "web_entry_path": "/home",
            }
            answer = self.settings(desktop)
            self.assertEqual(answer, first)
            self.assertEqual(list(answer), sorted(first))  # keys leave in ascending order
            self.assertEqual(call(desktop, "get_desktop_bridge_info"),
                             (True, {"overlay_title_bar": True, "server_url": default_server,
                                     "shell_theme": "system", "version": "1.1.0"}))

            # A refused address answers its text; neither memory nor file changes.
            self.assertEqual(call_all(desktop, [("set_server_url", {"url": "ftp://files.example"}),
                                                ("set_server_url", {"url": " \u3000 "})]),
                             [(False, "仅支持 http/https 协议"), (False, "服务器地址不能为空")])
            self.assertEqual(self.settings(desktop), first)
            self.assertFalse(os.path.exists(self.home.settings_path))

            # Each setter answers its normalised value and saves all six settings.
            base = service.base_url
            self.assertEqual(call(desktop, "set_server_url", {"url": f" {base}/api/v1/ "}),
                             (True, {"cleartext": True, "server_url": base, "web_app_url": base + "/home"}))
            self.assertEqual(self.saved()["server_url"], base)
            self.assertEqual(call_all(desktop, [
                ("set_web_entry_path", {"path": "chat"}),
                ("set_startup_mode", {"mode": "shell"}),
                ("set_shell_theme", {"theme": "dark"}),
            ]), [
                (True, {"web_app_url": base + "/chat", "web_entry_path": "/chat"}),
                (True, {"startup_mode": "hub"}),
                (True, {"shell_theme": "dark"}),
            ])
            saved = self.saved()
            self.assertEqual([saved.get(key) for key in ("server_url", "startup_mode", "web_entry_path",
                                                         "shell_theme")], [base, "hub", "/chat", "dark"])

            # set_update_config sets both values every time; a refused address changes nothing.
            mirror = "https://mirror.example/desktop/latest.json"
            self.assertEqual(call(desktop, "set_update_config", {"url": f"  {mirror}\t", "enabled": False}),
                             (True, self.expected_update(mirror, switched_off=True)))
            self.assertEqual(call(desktop, "set_update_config", {"url": "http://10.0.0.5/latest.json",
                                                                 "enabled": True}),
                             (False, HTTPS_REQUIRED))
            answer = self.settings(desktop)
            self.assertEqual((answer["update_override_url"], answer["update_user_enabled"]), (mirror, False))
            self.assertEqual((self.saved()["update_url"], self.saved()["update_enabled"]), (mirror, False))
            # Blanks only, or no url, clear the override; no enabled makes the switch unset.
            for arguments in ({"url": " \u3000 ", "enabled": True}, {"enabled": None}):
                self.assertEqual(call(desktop, "set_update_config", arguments),
                                 (True, self.expected_update(self.default_endpoint)), arguments)
                answer = self.settings(desktop)
                self.assertIsNone(answer["update_override_url"], arguments)
            self.assertIsNone(answer["update_user_enabled"])

            # The session of the current address: no token yet, removing it still succeeds.
            self.assertEqual(call_all(desktop, [("logout", {}), ("desktop_clear_session", {})]),
                             [(True, None), (True, {"ok": True})])
            # Blanks around the token are not stored; blanks alone are refused; `user` changes nothing.
            self.assertEqual(call_all(desktop, [
                ("desktop_sync_session", {"token": " \u3000\t"}),
                ("desktop_sync_session", {"token": "", "user": {"id": 1}}),
            ]), [(False, "空令牌"), (False, "空令牌")])
            self.assertFalse(self.settings(desktop)["has_token"])
            self.assertEqual(call(desktop, "desktop_sync_session",
                                  {"token": "  token-alice\n", "user": {"id": 99, "username": "mallory"}}),
                             (True, {"has_token": True, "ok": True}))
            self.assertTrue(self.settings(desktop)["has_token"])
            # The stored token is what the next request carries; the user comes from the server.
            self.assertEqual(call(desktop, "session"),
                             (True, {"display_name": "Alice", "id": 1, "username": "alice"}))
            self.assertIn(["Authorization", "Bearer token-alice"],
                          [header for request in service.requests()
                           if request["path"] == "/api/v1/auth/me" for header in request["headers"]])
            with open(self.home.settings_path, encoding="utf-8") as file:
                self.assertNotIn("token-alice", file.read())
            # Another address has its own session.
            self.assertTrue(call(desktop, "set_server_url", {"url": base + "/other"})[0])
            self.assertFalse(self.settings(desktop)["has_token"])
            self.assertTrue(call(desktop, "set_server_url", {"url": base})[0])
            self.assertTrue(self.settings(desktop)["has_token"])
            self.assertEqual(call(desktop, "desktop_clear_session"), (True, {"ok": True}))
            self.assertFalse(self.settings(desktop)["has_token"])

    def test_navigation(self):
        with Keychain(self.home), TestService() as service, Desktop(self.home, first_start=True) as desktop:
            base = service.base_url
            self.assertTrue(call(desktop, "set_server_url", {"url": base + "/api"})[0])
            self.assertTrue(call(desktop, "set_web_entry_path", {"path": "/start?x=1"})[0])

            def go(command, arguments, expected_url):
                # The page that calls is replaced by the navigation, so its answer may never be
                # seen: start the call and watch where the window goes.
                desktop.driver.execute_script(
                    "window.vantrel.invoke(arguments[0], arguments[1]);", command, arguments)
                desktop.wait(lambda driver: driver.current_url == expected_url, message=
                             f"{command} {arguments} never reached {expected_url}")

            go("navigate_web_path", {"path": ""}, base + "/")
            go("navigate_web_path", {"path": "profile"}, base + "/profile")
            # A path that looks like another host's address stays on the server's host.
            go("navigate_web_path", {"path": "//evil.example/x?y#z"}, base + "//evil.example/x?y#z")
            self.assertIn("//evil.example/x", [request["path"] for request in service.requests()])
            go("open_shell", {}, "vantrel://localhost/index.html?shell=1")
            go("open_web_app", {}, base + "/start?x=1")

    def test_failed_save_keeps_the_new_values_in_memory(self):
        # A folder where the file should be: no save can replace it, not even as root.
        os.makedirs(self.home.settings_path)
        with Keychain(self.home), Desktop(self.home, first_start=True) as desktop:
            ok, error = call(desktop, "set_server_url", {"url": "http://127.0.0.1:9"})
            self.assertFalse(ok)
            self.assertIsInstance(error, str)
            self.assertTrue(error)
            self.assertEqual(call(desktop, "set_update_config", {"url": "https://mirror.example/latest.json",
                                                                 "enabled": False}), (False, error))
            answer = self.settings(desktop)
            self.assertEqual((answer["server_url"], answer["cleartext"]), ("http://127.0.0.1:9", True))
            self.assertEqual((answer["update_override_url"], answer["update_user_enabled"]),
                             ("https://mirror.example/latest.json", False))
            self.assertTrue(os.path.isdir(self.home.settings_path))


if __name__ == "__main__":
    unittest.main()
