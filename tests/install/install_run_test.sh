#!/usr/bin/env bash
# The program as a packager installs it: `cmake --install` into a DESTDIR
# with prefix /usr, then the installed program, started under Xvfb with a
# fresh home, finds its libraries, resources and default settings, shows
# the phone window and ends on SIGTERM; qxinfo from the installed tree loads
# every library. The launcher, the metadata and the manual page pass their
# checkers.
#   install_run_test.sh <build folder> <work folder>
set -euo pipefail
build=$1
work=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
dest=$work/dest
fail() {
  echo "install test: $*" >&2
  exit 1
}

DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# The layout.
triplet=$(gcc -print-multiarch 2>/dev/null || true)
libdir=$dest/usr/lib${triplet:+/$triplet}/quorix
expected=(
  usr/bin/quorix usr/bin/kstore usr/bin/qxphone usr/bin/qxinfo usr/bin/qxsdk usr/bin/qxsign
  usr/libexec/quorix/update usr/libexec/quorix/codecprobe usr/libexec/quorix/vostrin
  usr/share/quorix/res.krs usr/share/quorix/quorix.krg usr/share/quorix/quorix.ksk
  usr/share/applications/org.quorix.Quorix.desktop usr/share/metainfo/org.quorix.Quorix.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/org.quorix.Quorix.svg
  usr/share/icons/hicolor/symbolic/apps/org.quorix.Quorix-symbolic.svg
  usr/share/doc/quorix/copyright usr/share/doc/quorix/changelog.gz
)
for size in 16 22 24 32 48 64 128 256; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/org.quorix.Quorix.png"); done
for lib in qxplatform halvek tesmar sondel mixbo; do expected+=("${libdir#"$dest"/}/lib$lib.so"); done
for f in "${expected[@]}"; do [ -f "$dest/$f" ] || fail "$f is not installed"; done
outside=$(cd "$dest" && find . -type f | grep -Ev '^\./(usr|etc)/' || true)
[ -z "$outside" ] || fail "installed outside /usr and /etc: $outside"
# Every program in bin/ has its manual page.
for f in "$dest"/usr/bin/*; do
  [ -f "$dest/usr/share/man/man1/$(basename "$f").1.gz" ] || fail "no manual page for $(basename "$f")"
done
# Found through RUNPATH, never through the build folder.
for f in usr/bin/quorix usr/bin/qxinfo usr/libexec/quorix/update usr/libexec/quorix/codecprobe usr/libexec/quorix/vostrin \
  "${libdir#"$dest"/}/libhalvek.so"; do
  dyn=$(readelf -d "$dest/$f")
  grep -q 'RUNPATH.*\$ORIGIN' <<<"$dyn" || fail "$f has no RUNPATH from \$ORIGIN"
  ! grep -q "$build" <<<"$dyn" || fail "$f names the build folder: $(grep PATH <<<"$dyn")"
done

# The checkers.
desktop-file-validate "$dest/usr/share/applications/org.quorix.Quorix.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$dest/usr/share/metainfo/org.quorix.Quorix.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli validate"; }
for page in "$dest"/usr/share/man/man1/*.1.gz; do
  man_warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$man_warnings" ] || fail "man -l $(basename "$page"): $man_warnings"
done

# A fresh user: no settings, no data, nothing from the build. The home and
# the runtime folder lie deeper than a socket address holds, wherever the
# build is (containers and sandboxes make such folders), so every clone
# tries the same: sockets made through their folder, and fontconfig's paths
# past its inline buffer.
unset QUORIX_HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME LD_LIBRARY_PATH DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
deep() {
  local path=$1
  while [ ${#path} -lt 110 ]; do path=$path/deeper; done
  echo "$path"
}
export HOME=$(deep "$work/home") XDG_RUNTIME_DIR=$(deep "$work/run")
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
asan=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0}
# libxkbcommon's strndup reads past a string it knows is unterminated.
export ASAN_OPTIONS=${asan//strict_string_checks=1/strict_string_checks=0}
export LSAN_OPTIONS=suppressions=$root/scripts/lsan-desktop.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}

info=$("$dest/usr/bin/qxinfo" 2>&1) || fail "qxinfo failed: $info"
for lib in libhalvek.so libtesmar.so libsondel.so libmixbo.so; do
  grep -q "$lib .*loads with its" <<<"$info" || fail "qxinfo does not load $lib: $info"
done

xvfb_pid=
phone_pid=
stop() {
  # Only what this script started, by its id.
  [ -n "$phone_pid" ] && kill -KILL "$phone_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
}
trap stop EXIT
numfile=$work/display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$numfile" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 300); do
  [ -s "$numfile" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start"
  sleep 0.1
done
export DISPLAY=":$(tr -d '[:space:]' <"$numfile")"
[ "$DISPLAY" != ":" ] || fail "Xvfb gave no display"
export QT_QPA_PLATFORM=xcb

touch "$work/before-first-start"
sleep 1
# A first start on a fresh home opens the set-up wizard (a library of the
# private folder) before the phone; the end of the session ends it there.
"$dest/usr/bin/quorix" >"$work/first.out" 2>&1 &
phone_pid=$!
window=
for _ in $(seq 1200); do
  kill -0 "$phone_pid" 2>/dev/null || { cat "$work/first.out" >&2; fail "the first start ended by itself"; }
  window=$(xdotool search --onlyvisible --pid "$phone_pid" 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { cat "$work/first.out" >&2; fail "no window at the first start"; }
kill -TERM "$phone_pid"
status=0
wait "$phone_pid" || status=$?
phone_pid=
[ "$status" -eq 0 ] || { cat "$work/first.out" >&2; fail "exit status $status after SIGTERM at the first start"; }

# Then as a user who went through the wizard: the shipped settings with the
# wizard done, in the user's folder.
mkdir -p "$HOME/.config/quorix"
cp "$dest/usr/share/quorix/quorix.krg" "$HOME/.config/quorix/quorix.krg"
"$dest/usr/bin/kstore" set "$HOME/.config/quorix/quorix.krg" '\Media\Wizard' 'bool StartupEnabled = false' ||
  fail "kstore could not write the user's settings"
touch -d '-2 seconds' "$work/before-run"
touch -d '-3 seconds' "$HOME/.config/quorix/quorix.krg"

"$dest/usr/bin/quorix" --log >"$work/quorix.out" 2>&1 &
phone_pid=$!
# Running once its activation socket is there, and its phone window shows.
window=
for _ in $(seq 1200); do
  kill -0 "$phone_pid" 2>/dev/null || { cat "$work/quorix.out" >&2; fail "the installed program ended by itself"; }
  if compgen -G "$XDG_RUNTIME_DIR/quorix/*" >/dev/null; then
    window=$(xdotool search --onlyvisible --pid "$phone_pid" 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
  fi
  sleep 0.1
done
[ -n "$window" ] || { cat "$work/quorix.out" >&2; fail "no phone window"; }
title=$(xdotool getwindowname "$window")
# Its link queue, in the runtime folder itself.
queue=$XDG_RUNTIME_DIR/quorix/ipc/KESTRO-886B74E60885400DB7D779C9EB1B2E9A
for _ in $(seq 300); do [ -S "$queue" ] && break; sleep 0.1; done
[ -S "$queue" ] || fail "no link queue at $queue (${#queue} characters)"
# The phone's links: its entries start the installed link helper, and the
# desktop's own opener hands a sip: link to the running phone through it.
entry=$HOME/.local/share/applications/quorix-sip.desktop
for _ in $(seq 300); do [ -f "$entry" ] && break; sleep 0.1; done
[ -f "$entry" ] || fail "no sip: entry in $entry"
grep -qxF "Exec=$dest/usr/libexec/quorix/vostrin %u" "$entry" || fail "the sip: entry runs $(grep ^Exec= "$entry")"
[ "$(xdg-mime query default x-scheme-handler/sip)" = quorix-sip.desktop ] ||
  fail "sip: links go to $(xdg-mime query default x-scheme-handler/sip)"
xdg-open "sip:bob@127.0.0.1" >"$work/xdg-open.out" 2>&1 || { cat "$work/xdg-open.out" >&2; fail "xdg-open sip: failed"; }
# The launcher's StartupWMClass names the window's class, so docks group it.
wm_class=$(sed -n 's/^StartupWMClass=//p' "$dest/usr/share/applications/org.quorix.Quorix.desktop")
grep -qx "$window" <<<"$(xdotool search --class "^$wm_class\$" 2>/dev/null)" || fail "the phone window's class is not $wm_class"
kill -TERM "$phone_pid"
status=0
wait "$phone_pid" || status=$?
phone_pid=
[ "$status" -eq 0 ] || { cat "$work/quorix.out" >&2; fail "exit status $status after SIGTERM"; }

log=$HOME/.local/share/quorix/quorix.log
[ -f "$log" ] || fail "no log in $log"
for line in "Session end: SIGTERM" "Application ended" 'ProtocolHandler - MakeCall: "bob@127.0.0.1"'; do
  grep -qF "$line" "$log" || fail "the log lacks \"$line\""
done
for line in "No configuration found!" "Bad resources" "cannot open shared object"; do
  ! grep -qF "$line" "$log" || fail "the log says \"$line\""
done
# The user's settings went to the user's folder, the shipped ones stayed.
[ "$HOME/.config/quorix/quorix.krg" -nt "$work/before-run" ] || fail "no settings saved in ~/.config/quorix"
cmp -s "$dest/usr/share/quorix/quorix.krg" "$build/bin/quorix.krg" || fail "the shipped settings changed"

# Another phone is the user's sip: default, and an installed one (with the
# desktop database its package's installation made) declares callto:
# links: a fresh start of ours leaves both with them and takes the schemes
# nobody handles.
rm -f "$HOME"/.local/share/applications/quorix-*.desktop "$HOME/.config/mimeapps.list"
export XDG_DATA_DIRS=$work/share:/usr/local/share:/usr/share
mkdir -p "$HOME/.local/share/applications" "$work/share/applications"
printf '[Desktop Entry]\nType=Application\nName=Other phone\nExec=/bin/true %%u\nMimeType=x-scheme-handler/sip;\n' \
  >"$HOME/.local/share/applications/otherphone.desktop"
printf '[Desktop Entry]\nType=Application\nName=Linphone\nExec=/bin/true %%u\nMimeType=x-scheme-handler/callto;\n' \
  >"$work/share/applications/linphone.desktop"
update-desktop-database "$work/share/applications" || fail "update-desktop-database failed"
printf '[Default Applications]\nx-scheme-handler/sip=otherphone.desktop\n' >"$HOME/.config/mimeapps.list"
"$dest/usr/bin/quorix" >"$work/third.out" 2>&1 &
phone_pid=$!
for _ in $(seq 600); do
  [ -f "$HOME/.local/share/applications/quorix-zorvan.desktop" ] && break
  kill -0 "$phone_pid" 2>/dev/null || { cat "$work/third.out" >&2; fail "the third start ended by itself"; }
  sleep 0.1
done
[ -f "$HOME/.local/share/applications/quorix-zorvan.desktop" ] || fail "no zorvan: entry at the third start"
kill -TERM "$phone_pid"
wait "$phone_pid" || true
phone_pid=
for want in sip:otherphone.desktop callto:linphone.desktop zorvan:quorix-zorvan.desktop; do
  # GIO's answer, which counts the programs that only declare a scheme.
  got=$(LC_ALL=C gio mime "x-scheme-handler/${want%%:*}" 2>/dev/null | sed -n 's/^Default application for .*: //p')
  [ "$got" = "${want#*:}" ] || fail "${want%%:*}: links go to $got, not ${want#*:}"
done
[ ! -e "$HOME/.local/share/applications/quorix-sip.desktop" ] || fail "an entry of ours for sip: beside the user's default"

# Nothing was written below the installation at run time.
written=$(find "$dest" -newer "$work/before-first-start" -print | grep -v "^$dest\$" || true)
[ -z "$written" ] || fail "written below the installation: $written"
echo "install test: installed, started, phone window \"$title\", links to the phone, others' defaults kept, ended"
