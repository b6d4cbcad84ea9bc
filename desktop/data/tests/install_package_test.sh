#!/bin/sh
# install_package_test.sh BUILD_DIR WORK_DIR INSTALLED_ROOT
# Makes the Debian package with `cpack -G DEB` into WORK_DIR and checks it: it holds the same
# files as the tree install_tree_test.sh installed under /usr into INSTALLED_ROOT, carries the
# version of the metainfo's release, and depends on the packages of the libraries it links.
set -eu
build=$1
work=$2
root=$3
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
if ! (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log" >&2
  exit 1
fi
set -- "$work"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: cpack made no single .deb: $*" >&2; exit 1; }
deb=$1

# Directories end in "/"; everything else is a file the tree has too.
dpkg-deb --contents "$deb" | awk '{ print $6 }' | grep -v '/$' | LC_ALL=C sort >"$work/contents"
(cd "$root" && find . -type f -o -type l | LC_ALL=C sort) >"$work/tree"
diff -u "$work/tree" "$work/contents" >&2 || fail "the package's files differ from the installed tree"

version=$(dpkg-deb -f "$deb" Version)
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/com.vantrel.desktop.metainfo.xml" ||
  fail "the package's version $version is not the metainfo's release"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsodium23 libc6; do
  case ", $depends," in
    *", $library "* | *", $library,"*) ;;
    *) fail "the package does not depend on $library: $depends" ;;
  esac
done

[ "$failures" -eq 0 ] || exit 1
echo "package $(basename "$deb") checked; Depends: $depends"
