#!/bin/sh
# package_lint_test.sh WORK_DIR
# Runs lintian on the Debian package that install_package_test.sh made in WORK_DIR: Debian's
# checks of an installable package (copyright, changelog, description, manual page, hardening,
# desktop entry) find no error and no warning. Informational and pedantic notes are shown.
set -eu
set -- "$1"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: no single .deb to check: $*" >&2; exit 1; }
lintian --fail-on error,warning --display-info --pedantic "$1"
echo "lintian found no error and no warning in $(basename "$1")"
