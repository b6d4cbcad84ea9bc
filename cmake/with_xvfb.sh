#!/bin/sh
# with_xvfb.sh COMMAND [ARG...]
#
# Runs COMMAND under a virtual X server of its own (Xvfb, 1280 x 1024, 24-bit) and ends the
# server afterwards; the exit status is COMMAND's. Xvfb takes the first free display number
# itself and reports it (-displayfd), so any number of these may start at the same moment, from
# one build folder or from several, without two of them racing for a display. Only clients that
# hold the run's cookie may connect; the server listens on no TCP port.
set -eu

folder=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-xvfb.XXXXXX")
server=
clean_up() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap clean_up EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# The server accepts the cookie whatever display number its entry names; the clients look it
# up by the number, which is known once the server runs.
cookie=$(mcookie)
export XAUTHORITY="$folder/authority"
: >"$XAUTHORITY"
xauth -q add :0 . "$cookie"

mkfifo "$folder/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -auth "$XAUTHORITY" \
  3>"$folder/display" 2>"$folder/xvfb.log" &
server=$!
# Blocks until the server is ready for clients (it then writes its number), or has ended.
read -r number <"$folder/display" || true
if [ -z "${number:-}" ]; then
  echo "with_xvfb.sh: Xvfb did not start:" >&2
  cat "$folder/xvfb.log" >&2
  exit 1
fi
xauth -q add ":$number" . "$cookie"

status=0
DISPLAY=":$number" "$@" || status=$?
exit "$status"
