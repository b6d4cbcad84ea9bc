"""What the whole-program benchmarks that drive the real window share."""

import os
import sys


def run_in_session():
    """Runs the calling script again inside a private D-Bus session and Xvfb (1280 x 1024),
    unless it already has a display and a session bus."""
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s",
                                       "-screen 0 1280x1024x24", sys.executable] + sys.argv)
