#!/bin/sh
# release_configure_test.sh SOURCE_DIR WORK_DIR
# A release build needs none of the test tools: with -DBUILD_TESTING=OFF the project configures
# into WORK_DIR where Xvfb, xauth, dbus-run-session, minisign and openssl cannot be found, and
# the build it sets up makes the program and its package but no test, test server or benchmark.
# The tools are hidden in a private mount namespace, each covered by /dev/null (no program).
set -eu
source=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

hide='for tool in Xvfb xauth dbus-run-session minisign openssl; do
  path=$(command -v "$tool") || continue
  mount --bind /dev/null "$path"
  ! command -v "$tool" >/dev/null || { echo "FAIL: $tool is still found" >&2; exit 1; }
done'
configure="cmake -S \"$source\" -B \"$work\" -G Ninja -DBUILD_TESTING=OFF"
# Root has its own mount namespace; another user gets one inside a user namespace.
if [ "$(id -u)" -eq 0 ]; then private="unshare -m"; else private="unshare -rm"; fi
if ! $private sh -c "$hide
$configure" >"$work.log" 2>&1; then
  cat "$work.log" >&2
  echo "FAIL: the project does not configure without the test tools" >&2
  exit 1
fi

failures=0
targets=$(ninja -C "$work" -t targets all)
for wanted in vantrel-desktop package install; do
  printf '%s\n' "$targets" | grep -q "^$wanted: " || {
    echo "FAIL: no target $wanted" >&2
    failures=$((failures + 1))
  }
done
for unwanted in updater_test vantrel-test-service desktop_session_test sse_bench; do
  ! printf '%s\n' "$targets" | grep -q "^$unwanted: " || {
    echo "FAIL: the release build makes $unwanted" >&2
    failures=$((failures + 1))
  }
done
tests=$(ctest --test-dir "$work" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || { echo "FAIL: the release build has $tests tests" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "configured without the test tools: no tests, the program and its package"
