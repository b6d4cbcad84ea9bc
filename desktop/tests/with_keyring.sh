#!/bin/sh
# Runs a command inside a private D-Bus session with a gnome-keyring Secret Service whose
# keyrings live in a temporary home, so tests never touch the user's keychain. The daemon
# leaves with the session bus.
#
#   with_keyring.sh command...                         the "login" keyring exists, unlocked
#   with_keyring.sh --without-login-keyring command... no keyring at all: the service starts on
#       first use and refuses to store (making a keyring needs a prompt, which has no display)
set -eu
unlock=yes
if [ "${1:-}" = --without-login-keyring ]; then
  unlock=no
  shift
  unset DISPLAY WAYLAND_DISPLAY
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
dbus-run-session -- sh -c '
  if [ "$0" = yes ]; then
    echo -n test-keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  fi
  exec "$@"' "$unlock" "$@"
