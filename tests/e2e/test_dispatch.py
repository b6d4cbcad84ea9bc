"""The command dispatcher through real calls from the page: which names it takes, how it reads
each command's arguments (missing, null, ill-typed, optional; in the table's order), that every
failure reaches the page as a JSON string, and that the asynchronous commands answer from their
task, argument errors included."""

import os
import unittest

from harness import Desktop, Keychain, PrivateHome, TestService
from raw_calls import call, call_all


def argument_error(command, key, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


MISSING = "missing required key"


def wrong_type(expected, found):
    return f"invalid type: expected {expected}, found {found}"


class DispatchTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)

    def settings_file_exists(self):
        return os.path.exists(self.home.settings_path)

    def test_names_arguments_and_answers(self):
        with Keychain(self.home), TestService() as service, Desktop(self.home, first_start=True) as desktop:
            ok, before = call(desktop, "get_settings")
            self.assertTrue(ok, before)

            # The update commands: this build has no update key, so a check answers "disabled"
            # (the reason is the first that applies), and nothing is pending to install.
            (checked, answer), (installed, failure) = call_all(
                desktop, [("check_update", {}), ("install_update", {"onEvent": None})])
            self.assertTrue(checked, answer)
            self.assertEqual(list(answer), ["status", "reason", "info"])
            self.assertEqual((answer["status"], answer["info"]), ("disabled", None))
            self.assertEqual((installed, failure), (False, argument_error("install_update", "onEvent", MISSING)))

            # Synchronous commands: the first failing read is the answer; nothing of the body runs.
            cases = [
                ("set_server_url", {}, argument_error("set_server_url", "url", MISSING)),
                ("set_server_url", {"url": None}, argument_error("set_server_url", "url", MISSING)),
                ("set_server_url", {"url": 5},
                 argument_error("set_server_url", "url", wrong_type("a string", "integer"))),
                ("set_server_url", b"not json",
                 argument_error("set_server_url", "url", "the arguments are not a JSON object")),
                ("set_server_url", [service.base_url],
                 argument_error("set_server_url", "url", "the arguments are not a JSON object")),
                ("set_startup_mode", {"mode": True},
                 argument_error("set_startup_mode", "mode", wrong_type("a string", "boolean"))),
                ("set_web_entry_path", {"path": ["/chat"]},
                 argument_error("set_web_entry_path", "path", wrong_type("a string", "array"))),
                ("set_shell_theme", {"theme": {"name": "dark"}},
                 argument_error("set_shell_theme", "theme", wrong_type("a string", "object"))),
                ("navigate_web_path", {"Path": "/x"}, argument_error("navigate_web_path", "path", MISSING)),
                ("desktop_sync_session", {"user": {"id": 1}},
                 argument_error("desktop_sync_session", "token", MISSING)),
                ("desktop_sync_session", {"token": 1.5},
                 argument_error("desktop_sync_session", "token", wrong_type("a string", "floating point"))),
                # Optional arguments: present values are still type-checked, `url` before `enabled`.
                ("set_update_config", {"url": 5, "enabled": "yes"},
                 argument_error("set_update_config", "url", wrong_type("a string", "integer"))),
                ("set_update_config", {"url": None, "enabled": "yes"},
                 argument_error("set_update_config", "enabled", wrong_type("a boolean", "string"))),
                ("set_update_config", {"enabled": 1},
                 argument_error("set_update_config", "enabled", wrong_type("a boolean", "integer"))),
            ]
            answers = call_all(desktop, [(command, body) for command, body, _ in cases])
            for (command, body, expected), answer in zip(cases, answers):
                self.assertEqual(answer, (False, expected), (command, body))
            # Nothing was stored or saved.
            self.assertEqual(call(desktop, "get_settings"), (True, before))
            self.assertFalse(self.settings_file_exists())

            # Asynchronous commands: the handler takes the call at once and the task reads the
            # arguments, so the argument error arrives later from the task, in the table's order.
            channel = {"__vantrelChannel": 1}
            message = {"message": "hi"}
            cases = [
                ("login", {}, argument_error("login", "username", MISSING)),
                ("login", {"password": "secret"}, argument_error("login", "username", MISSING)),
                ("login", {"username": "alice", "password": None}, argument_error("login", "password", MISSING)),
                ("login", {"username": "alice", "password": 7},
                 argument_error("login", "password", wrong_type("a string", "integer"))),
                ("get_conversation", {}, argument_error("get_conversation", "id", MISSING)),
                ("get_conversation", {"id": "7"},
                 argument_error("get_conversation", "id", wrong_type("i64", "string"))),
                ("get_conversation", {"id": 7.5},
                 argument_error("get_conversation", "id", wrong_type("i64", "floating point"))),
                ("get_conversation", {"id": 2 ** 63},
                 argument_error("get_conversation", "id",
                                "invalid value: integer `9223372036854775808` does not fit in i64")),
                ("chat_send", {"onEvent": channel}, argument_error("chat_send", "req", MISSING)),
                ("chat_send", {"req": message}, argument_error("chat_send", "onEvent", MISSING)),
                ("chat_send", {"req": ["hi", None, None]}, argument_error("chat_send", "onEvent", MISSING)),
                ("chat_send", {"req": message, "onEvent": 5},
                 argument_error("chat_send", "onEvent", wrong_type("a channel", "integer"))),
            ]
            answers = call_all(desktop, [(command, body) for command, body, _ in cases])
            for (command, body, expected), answer in zip(cases, answers):
                self.assertEqual(answer, (False, expected), (command, body))
            # A request the chat reader refuses is an argument error of `req`, read before `onEvent`.
            ok, error = call(desktop, "chat_send", {"req": 5, "onEvent": 5})
            self.assertFalse(ok)
            self.assertTrue(error.startswith(argument_error("chat_send", "req", "")), error)

            # With good arguments the bodies run: against the test service, from their tasks.
            ok, answer = call(desktop, "set_server_url", {"url": service.base_url})
            self.assertTrue(ok, answer)
            self.assertEqual(list(answer), ["cleartext", "server_url", "web_app_url"])
            self.assertEqual(call(desktop, "login", {"username": "alice", "password": "secret"}),
                             (True, {"display_name": "Alice", "id": 1, "username": "alice"}))
            call(desktop, "get_conversation", {"id": 7})
            paths = [request["path"] for request in service.requests()]
            self.assertIn("/api/v1/conversations/7", paths)
            # A body's failure is a JSON string too (a wrong password, from the server's detail).
            self.assertEqual(call(desktop, "login", {"username": "alice", "password": "wrong"}),
                             (False, "用户名或密码错误"))

            # Commands without page arguments run whatever the body carries.
            self.assertEqual(call(desktop, "get_desktop_bridge_info", b"not json")[0], True)
            self.assertEqual(call(desktop, "chat_cancel", {"anything": 1}), (True, None))
            # set_update_config without arguments is valid: both read as absent.
            ok, answer = call(desktop, "set_update_config", {})
            self.assertTrue(ok, answer)
            self.assertEqual(list(answer), ["auto_update", "endpoint", "reason"])


if __name__ == "__main__":
    unittest.main()
