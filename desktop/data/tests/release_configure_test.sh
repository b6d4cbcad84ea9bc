#!/bin/sh
# release_configure_test.sh SOURCE_DIR WORK_DIR
# A release build needs none of the test tools: with -DBUILD_TESTING=OFF the project configures
# into WORK_DIR without looking for Xvfb, xauth, dbus-run-session, minisign, openssl or
# GoogleTest, and the build it sets up makes the program and its package but no test, test
# server or benchmark. Where a private mount namespace can be had (root, or a user namespace;
# not inside a chroot or most containers) those tools are hidden in it too, each covered by
# /dev/null, so that the configuration must succeed without them.
set -eu
source=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tools="Xvfb xauth dbus-run-session minisign openssl"
hide="for tool in $tools; do
  path=\$(command -v \"\$tool\") || continue
  mount --bind /dev/null \"\$path\"
  ! command -v \"\$tool\" >/dev/null || { echo \"\$tool is still found\" >&2; exit 1; }
done"
configure="cmake -S \"$source\" -B \"$work\" -G Ninja -DBUILD_TESTING=OFF"
if [ "$(id -u)" -eq 0 ]; then private="unshare -m"; else private="unshare -rm"; fi
if $private true 2>/dev/null; then
  echo "configuring with $tools hidden"
  run="$private sh -c '$hide
$configure'"
else
  echo "no private mount namespace here: configuring with the tools in place"
  run=$configure
fi
if ! sh -c "$run" >"$work.log" 2>&1; then
  cat "$work.log" >&2
  echo "FAIL: the project does not configure for a release" >&2
  exit 1
fi

# Nothing the configuration found or made is a test tool.
for tool in $tools; do
  ! grep -q "/$tool\$" "$work/CMakeCache.txt" || fail "the configuration looked for $tool: $(grep "/$tool\$" "$work/CMakeCache.txt")"
done
! grep -qi '^GTest' "$work/CMakeCache.txt" || fail "the configuration looked for GoogleTest"
[ ! -e "$work/tests" ] || fail "the configuration made the end-to-end tests' folder (and their keys)"

targets=$(ninja -C "$work" -t targets all)
for wanted in vantrel-desktop package install; do
  printf '%s\n' "$targets" | grep -q "^$wanted: " || fail "no target $wanted"
done
for unwanted in updater_test vantrel-test-service desktop_session_test sse_bench; do
  ! printf '%s\n' "$targets" | grep -q "^$unwanted: " || fail "the release build makes $unwanted"
done
tests=$(ctest --test-dir "$work" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || fail "the release build has $tests tests"

[ "$failures" -eq 0 ] || exit 1
echo "configured for a release without the test tools: no tests, the program and its package"
