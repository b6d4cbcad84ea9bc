"""A loopback HTTPS release server for the update journeys: it serves the manifest and the
package a test sets, with the certificate of the test CA that the update test build trusts, and
signs packages with the test build's minisign key (the real minisign tool).

The package can be held part-way: the server sends the first `hold_at` bytes, then waits until
the test calls `release()`, so a test can read the progress the page shows mid-download.

The same paths are also served over plain http (`plain_base`), and `redirect()` makes https
addresses that redirect anywhere, for the tests of a redirect that leaves https."""

import base64
import json
import os
import ssl
import subprocess
import tempfile
import threading

from harness import LoopbackServer, QuietHandler

TRUST_DIR = os.environ.get("VANTREL_UPDATE_TRUST", "")
PLATFORM = "linux-x86_64"


class UpdateServer:
    def __init__(self, trust_dir=TRUST_DIR):
        self.trust_dir = trust_dir
        self.manifest = b"{}"
        self.package = b""
        self.hold_at = None
        self._released = threading.Event()
        self.manifest_requests = 0  # counted once the manifest has been sent
        self.package_requests = 0
        self.redirects = {}

    def __enter__(self):
        server = self

        class Handler(QuietHandler):
            def do_GET(self):
                if self.path in server.redirects:
                    self._send_redirect(server.redirects[self.path])
                    return
                if self.path == "/latest.json":
                    self.send_body(server.manifest, "application/json")
                    server.manifest_requests += 1
                elif self.path == "/package":
                    server.package_requests += 1
                    self._send_package()
                else:
                    self.send_error(404)

            def _send_redirect(self, location):
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def _send_package(self):
                body, hold_at = server.package, server.hold_at
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    if hold_at is not None:
                        self.wfile.write(body[:hold_at])
                        self.wfile.flush()
                        server._released.wait(60)
                        body = body[hold_at:]
                    self.wfile.write(body)
                except (ConnectionError, ssl.SSLError):
                    pass  # the program hung up (it quit mid-download)

        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(self.trust_dir, "server.pem"),
                            os.path.join(self.trust_dir, "server.key"))
        self._http = LoopbackServer(Handler, tls=tls).__enter__()
        self.port = self._http.port
        self._plain = LoopbackServer(Handler).__enter__()
        self.plain_base = f"http://127.0.0.1:{self._plain.port}"
        return self

    def __exit__(self, *exc):
        self._released.set()
        self._plain.__exit__(*exc)
        return self._http.__exit__(*exc)

    def redirect(self, name, location):
        """An https address of this server that redirects to `location`."""
        self.redirects["/moved/" + name] = location
        return f"https://127.0.0.1:{self.port}/moved/{name}"

    @property
    def endpoint(self):
        return f"https://127.0.0.1:{self.port}/latest.json"

    def sign(self, contents):
        """Base64 of the minisign signature file of `contents` by the test build's key."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "package")
            with open(path, "wb") as file:
                file.write(contents)
            subprocess.run(["minisign", "-S", "-s", os.path.join(self.trust_dir, "key.sec"),
                            "-m", path], check=True, stdout=subprocess.DEVNULL)
            with open(path + ".minisig", "rb") as file:
                return base64.b64encode(file.read()).decode()

    def offer(self, version, signature="", notes=None, pub_date=None, min_supported=None,
              package_url=None):
        """Serves a manifest offering `version` with the package at `package_url`, by default
        this server's /package."""
        package_url = package_url or f"https://127.0.0.1:{self.port}/package"
        manifest = {"version": version,
                    "platforms": {PLATFORM: {"url": package_url, "signature": signature}}}
        if notes is not None:
            manifest["notes"] = notes
        if pub_date is not None:
            manifest["pub_date"] = pub_date
        if min_supported is not None:
            manifest["min_supported_version"] = min_supported
        self.manifest = json.dumps(manifest).encode()

    def hold_package(self, at):
        self.hold_at = at
        self._released.clear()

    def release(self):
        self._released.set()
