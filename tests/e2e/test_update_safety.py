"""Update journeys that a hostile network or an interruption must not turn against the user, in
the build of the real program that trusts the test signing key and test CA
(vantrel-desktop-update-e2e), against the loopback HTTPS release server:

- a manifest or package address that redirects from https to plain http is refused, and the
  program file stays as it was;
- the package file of an install killed mid-download is removed at the next start, and a quit
  mid-download leaves none behind.

Each test runs the program from its own copy in a private home, so the package files appear
beside that copy. The page is read and clicked through single script calls, which a page that
redraws its dialog cannot break."""

import os
import shutil
import signal
import unittest

from harness import By, Desktop, Keychain, PrivateHome, wait_until
from update_server import UpdateServer

UPDATE_DESKTOP = os.environ["VANTREL_UPDATE_DESKTOP"]
CHECK_PAGE = "vantrel://localhost/index.html?shell=1&check_update=1"
PACKAGE_FILE_PREFIX = ".vantrel-desktop.update-"
MIB = 1048576


def page_text(desktop, selector):
    """The text of the first element matching `selector`, or None when there is none."""
    return desktop.driver.execute_script(
        "return document.querySelector(arguments[0])?.textContent ?? null;", selector)


def click(desktop, selector):
    desktop.driver.execute_script("document.querySelector(arguments[0]).click();", selector)


def wait_for_offer(desktop, version):
    desktop.wait(lambda d: d.execute_script(
        """return Array.from(document.querySelectorAll("#update-dlg"))
               .some((dialog) => dialog.textContent.includes(arguments[0]));""", f"新版本 {version}"),
        message=f"no update dialog for {version}")


class UpdateSafetyTest(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)
        self.server = self.enterContext(UpdateServer())
        self.server.offer("1.1.0")  # the running version: nothing to offer
        self.program = os.path.join(self.home.path, "vantrel-desktop")
        shutil.copy2(UPDATE_DESKTOP, self.program)
        self.home.write_settings({"startup_mode": "hub", "update_url": self.server.endpoint})
        self.enterContext(Keychain(self.home))

    def desktop(self):
        """The program, from this test's copy; enter it, then wait for the hub."""
        return Desktop(self.home, binary=self.program)

    @staticmethod
    def wait_for_hub(desktop):
        desktop.wait_for_element(By.CSS_SELECTOR, "#app .hub")

    def assert_program_untouched(self):
        with open(self.program, "rb") as file, open(UPDATE_DESKTOP, "rb") as original:
            self.assertEqual(file.read(), original.read())

    def program_pids(self):
        """The processes running this test's copy of the program."""
        pids = []
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == self.program:
                    pids.append(int(entry))
            except OSError:
                pass  # gone meanwhile, or not ours to read
        return pids

    def wait_until_ended(self):
        wait_until(lambda: not self.program_pids(), message="the program is still running")

    def package_files(self):
        return sorted(name for name in os.listdir(self.home.path) if name.startswith(PACKAGE_FILE_PREFIX))

    def test_redirects_that_leave_https_are_refused(self):
        package = b"package"
        self.server.package = package
        # A plain-http copy of the manifest that forces its offer and whose package address
        # leaves https too, as a downgrade on the network path would serve it.
        self.server.offer("9.0.0", self.server.sign(package), min_supported="2.0.0",
                          package_url=self.server.redirect("package", self.server.plain_base + "/package"))
        with self.desktop() as desktop:
            self.wait_for_hub(desktop)
            downgraded = self.server.redirect("manifest", self.server.plain_base + "/latest.json")
            self.assertEqual(desktop.invoke("set_update_config", {"url": downgraded})[0], "ok")
            desktop.driver.get(CHECK_PAGE)
            failure = desktop.wait(lambda d: page_text(desktop, ".hub .err"), message="the check did not fail")
            self.assertTrue(failure.startswith("检查更新失败："), failure)
            self.assertIn("redirected to an address that is not https: " + self.server.plain_base, failure)
            self.assertIsNone(page_text(desktop, "#update-dlg"))

            # Read over https, the manifest is offered; its package's redirect is refused.
            self.assertEqual(desktop.invoke("set_update_config", {"url": self.server.endpoint})[0], "ok")
            desktop.driver.get(CHECK_PAGE)
            wait_for_offer(desktop, "9.0.0")
            click(desktop, "#update-dlg button.primary")
            error = desktop.wait(lambda d: page_text(desktop, "#update-dlg .err"), message="the install did not fail")
            self.assertTrue(error.startswith("更新失败（未改动当前版本）："), error)
            self.assertIn("redirected to an address that is not https: " + self.server.plain_base, error)
        self.assertEqual(self.server.package_requests, 0)
        self.assert_program_untouched()

    def test_a_crash_or_a_quit_mid_download_leaves_no_package_file(self):
        package = bytes(3 * MIB)
        self.server.package = package
        self.server.offer("9.0.0", self.server.sign(package), min_supported="2.0.0")
        # Beside the program, a name close to, but not of, the package files' pattern.
        stray = PACKAGE_FILE_PREFIX + "keep"
        open(os.path.join(self.home.path, stray), "w").close()

        def install_until_held(desktop):
            self.server.hold_package(MIB)
            wait_for_offer(desktop, "9.0.0")
            click(desktop, "#update-dlg button.primary")
            desktop.wait(lambda d: page_text(desktop, "#update-dlg progress + div") == "正在下载… 1.0 / 3.0 MB",
                         message="the download did not reach 1.0 of 3.0 MB")
            self.assertEqual(len(self.package_files()), 2)

        # Killed mid-download, the program leaves its package file behind.
        crashed = self.desktop().__enter__()
        try:
            self.wait_for_hub(crashed)
            install_until_held(crashed)
            for pid in self.program_pids():
                os.kill(pid, signal.SIGKILL)
            self.wait_until_ended()
            self.assertEqual(len(self.package_files()), 2)
        finally:
            try:
                crashed.__exit__(None, None, None)
            except Exception:
                pass  # its program is gone
        self.server.release()

        # The next start removes it; a quit mid-download removes the new one.
        with self.desktop() as desktop:
            self.wait_for_hub(desktop)
            self.assertEqual(self.package_files(), [stray])
            install_until_held(desktop)
            desktop.driver.quit()  # closes the window: the program quits
            desktop.driver = None
            self.wait_until_ended()
        self.assertEqual(self.package_files(), [stray])
        self.assert_program_untouched()


if __name__ == "__main__":
    unittest.main()
