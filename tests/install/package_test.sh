#!/usr/bin/env bash
# The Debian packages CPack makes of a build: the phone's package holds its
# files under /usr and /etc only (the launcher, icons, metadata, libraries,
# manual pages, copyright and changelog among them), its dependencies come
# from dpkg-shlibdeps and do not include QtWebEngine, whose register wizard
# comes in a package of its own; the copyright file names Quorix's licence
# and every library the packages depend on; lintian finds no error and no
# warning.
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
for f in ./usr/bin/quorix ./usr/share/quorix/quorix.krg ./usr/share/quorix/res.krs ./usr/libexec/quorix/vostrin \
  ./usr/share/applications/org.quorix.Quorix.desktop ./usr/share/metainfo/org.quorix.Quorix.metainfo.xml \
  ./usr/share/icons/hicolor/256x256/apps/org.quorix.Quorix.png ./usr/share/man/man1/quorix.1.gz \
  ./usr/share/doc/quorix/copyright ./usr/share/doc/quorix/changelog.gz; do
  grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
done
grep -Eq '^\./usr/lib/[^/]+/quorix/libhalvek\.so$' <<<"$files" || fail "the libraries are not in the package"
# The HTTP module the program opens with its first web request.
grep -Eq '^\./usr/lib/[^/]+/quorix/libquorix_http\.so$' <<<"$files" || fail "the HTTP module is not in the package"
! grep -q 'webwizard\|\.h$' <<<"$files" || fail "the wizard's browser or a header is in the phone's package"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libqt6network6 libc6 libasound2 libglib2.0-0 libfftw3-double3; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
! grep -qi webengine <<<"$depends" || fail "the phone depends on QtWebEngine: $depends"

packages=("$deb")
if grep -q 'quorix_webwizard' "$build/CMakeCache.txt" 2>/dev/null || [ -f "$build/bin/libquorix_webwizard.so" ]; then
  wizard=$(find "$work" -maxdepth 1 -name 'quorix-webwizard_*.deb' | head -1)
  [ -n "$wizard" ] || fail "no package of the register wizard's browser"
  # Read whole before grep -q, which stops at its match: under pipefail the
  # writer's broken pipe would fail the check.
  listing=$(dpkg-deb -c "$wizard")
  grep -q 'quorix/libquorix_webwizard\.so$' <<<"$listing" || fail "the wizard's package lacks its module"
  grep -q 'quorix (= ' <<<"$(dpkg-deb -f "$wizard" Depends)" || fail "the wizard's package does not depend on the phone"
  grep -q quorix-webwizard <<<"$(dpkg-deb -f "$deb" Suggests)" || fail "the phone does not suggest the wizard's package"
  packages+=("$wizard")
fi
dev=$(find "$work" -maxdepth 1 -name 'quorix-dev_*.deb' | head -1)
[ -n "$dev" ] || fail "no package of the plug-in header"
packages+=("$dev")

# The copyright file: Quorix's licence, and every library package a package
# depends on named with its licence (a library added to the program and
# not listed fails here).
for pkg in "${packages[@]}"; do
  name=$(dpkg-deb -f "$pkg" Package)
  copyright=$(dpkg-deb --fsys-tarfile "$pkg" | tar -xO "./usr/share/doc/$name/copyright") ||
    fail "$name has no copyright file"
  grep -qx 'License: GPL-3+' <<<"$copyright" || fail "$name's copyright does not name GPL-3+ for Quorix"
  words=$(tr -s ' (),\n' '\n' <<<"$copyright")
  for dep in $(dpkg-deb -f "$pkg" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g'); do
    # The sanitizers' runtimes come with a test build only.
    case $dep in quorix | libasan[0-9]* | libubsan[0-9]*) continue ;; esac
    grep -qxF "$dep" <<<"$words" || fail "$name's copyright does not list $dep"
  done
done

# lintian: no error, no warning (informational tags and overrides aside).
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup-debian.sh test)"
lintian --no-tag-display-limit "${packages[@]}" >"$work/lintian.log" 2>&1 || true
bad=$(grep -E '^(E|W): ' "$work/lintian.log" || true)
[ -z "$bad" ] || fail "lintian: $bad"
echo "package test: $(basename "$deb") with $(wc -l <<<"$files") entries, ${#packages[@]} packages, Depends: $depends"
