#!/bin/sh
# install_tree_test.sh BUILD_DIR ROOT
# Installs the build into the temporary DESTDIR ROOT under the prefix /usr, as the Debian package
# does, and checks the tree: exactly the program, its desktop entry, its AppStream metainfo, its
# icons, its manual page and its copyright and changelog; the program exports no libcurl name;
# the entry and the metainfo pass their validators and name the same identifier (lintian reads
# the manual page: install_package_lint). A second install under another prefix must land
# entirely under it.
set -eu
build=$1
root=$2
id=com.vantrel.desktop
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$root" "$root.opt"
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

expected="./usr/bin/vantrel-desktop
./usr/share/applications/$id.desktop"
for size in 128 16 256 32 48 64; do
  expected="$expected
./usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
done
expected=$(LC_ALL=C sort <<EOF
$expected
./usr/share/doc/vantrel-desktop/changelog.gz
./usr/share/doc/vantrel-desktop/copyright
./usr/share/man/man1/vantrel-desktop.1.gz
./usr/share/metainfo/$id.metainfo.xml
EOF
)
actual=$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  fail "the installed files differ from the expected ones:"
  printf '%s\n' "$expected" >"$root.expected"
  printf '%s\n' "$actual" | diff -u "$root.expected" - >&2 || true
fi
[ -x "$root/usr/bin/vantrel-desktop" ] || fail "the program is not executable"
# The program stands in for libcurl's functions until it loads the library; exported, its
# stand-ins would take the calls of any other library in the process that uses libcurl.
exported=$(nm -D --defined-only "$root/usr/bin/vantrel-desktop" | awk '$3 ~ /^curl_/ { print $3 }')
[ -z "$exported" ] || fail "the program exports libcurl's names: $(echo $exported)"

entry=$root/usr/share/applications/$id.desktop
metainfo=$root/usr/share/metainfo/$id.metainfo.xml
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $id.desktop"
appstreamcli validate --no-net "$metainfo" >&2 || fail "appstreamcli rejects $id.metainfo.xml"

key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key StartupWMClass)" = "$id" ] || fail "StartupWMClass is \"$(key StartupWMClass)\", not $id"
[ "$(key Icon)" = "$id" ] || fail "Icon is \"$(key Icon)\", not $id"
[ "$(key Exec)" = vantrel-desktop ] || fail "Exec is \"$(key Exec)\", not the installed program"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $id.desktop"

# Every icon is drawn at the size of the folder it is in.
for icon in "$root"/usr/share/icons/hicolor/*/apps/$id.png; do
  folder=$(basename "$(dirname "$(dirname "$icon")")")
  drawn=$(identify -format '%wx%h' "$icon")
  [ "$drawn" = "$folder" ] || fail "$icon is $drawn pixels"
done

DESTDIR=$root.opt cmake --install "$build" --prefix /opt/vantrel >/dev/null
outside=$(cd "$root.opt" && find . -type f ! -path './opt/vantrel/*')
[ -z "$outside" ] || fail "an install under /opt/vantrel wrote outside it: $outside"
[ -x "$root.opt/opt/vantrel/bin/vantrel-desktop" ] || fail "no program in /opt/vantrel/bin"

[ "$failures" -eq 0 ] || exit 1
echo "installed tree checked: $(printf '%s\n' "$actual" | wc -l) files"
