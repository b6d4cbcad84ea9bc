#!/bin/sh
# install_launch_test.sh INSTALLED_ROOT
# Starts the installed program the way a desktop's application menu does, through its desktop
# entry (gio launch, with the installed bin folder on PATH), waits for its window and checks that
# the window's WM_CLASS, instance and class, is the entry's StartupWMClass: the desktop then shows
# the window under its launcher's icon.
set -eu
root=$1
entry=$root/usr/share/applications/com.vantrel.desktop.desktop
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$wm_class" ] || { echo "FAIL: $entry has no StartupWMClass" >&2; exit 1; }

PATH=$root/usr/bin:$PATH gio launch "$entry"
window=$(xdotool search --sync --onlyvisible --name '^Vantrel$' | head -n 1)
pid=$(xdotool getwindowpid "$window")
actual=$(xprop -id "$window" WM_CLASS)
kill "$pid"
while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done

expected="WM_CLASS(STRING) = \"$wm_class\", \"$wm_class\""
if [ "$actual" != "$expected" ]; then
  echo "FAIL: the window's $actual; the entry's StartupWMClass is $wm_class" >&2
  exit 1
fi
echo "window $window of process $pid: $actual"
