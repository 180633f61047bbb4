#!/usr/bin/env bash
# The Debian package CPack makes of a build: its files lie under /usr and
# /etc only, the launcher, icons, metadata and libraries are in it, and its
# dependencies come from dpkg-shlibdeps.
#   package_test.sh <build folder> <work folder>
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "package test: $*" >&2
  exit 1
}
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work" -maxdepth 1 -name 'quorix_*.deb' | head -1)
[ -n "$deb" ] || fail "no package made"
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
outside=$(grep -Ev '^\./($|usr/|etc/)' <<<"$files" || true)
[ -z "$outside" ] || fail "files outside /usr and /etc: $outside"
for f in ./usr/bin/quorix ./usr/share/quorix/quorix.krg ./usr/share/quorix/res.krs \
  ./usr/share/applications/org.quorix.Quorix.desktop ./usr/share/metainfo/org.quorix.Quorix.metainfo.xml \
  ./usr/share/icons/hicolor/256x256/apps/org.quorix.Quorix.png ./usr/share/man/man1/quorix.1; do
  grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
done
grep -Eq '^\./usr/lib/[^/]+/quorix/libhalvek\.so$' <<<"$files" || fail "the libraries are not in the package"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libc6 libasound2; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "package test: $(basename "$deb"), $(wc -l <<<"$files") entries, Depends: $depends"
