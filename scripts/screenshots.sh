#!/usr/bin/env bash
# Runs the window tests on a private X server with a window manager and keeps
# what they show as PNG files in <build>/screenshots, for a person to look at.
#   scripts/screenshots.sh [build folder, default build-ci] [gtest filter]
# The default filter takes the suites that save pictures, and the phone
# window's own tests, which meet a real window manager here; ctest runs every
# window test on the offscreen platform already.
# Fails only when the tests fail.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-ci}
# The suites that take pictures, one a line so that adding one is one line.
suites=(
  LogWindowTest
  MessageBoxTest
  MainFormTest
  SettingsDialogTest
  SettingsPagesTest
  PhoneWindowTest
  PhoneRefreshTest
  BmpProgressBarTest
  CountrySelectorTest
  SmallWindowsTest
  ToolsTest
  PhoneInTheProgram
  SmsEditorTest
  SmsTabTest
  SmsInTheProgram
  WiredProgram
  WiredProgramWithLog
  UpdaterWindowsTest
  UpdateInTheProgram
  CustomLoginDialogTest
  AnnouncementsTest
  VideoWindowTest
  VideoRendererTest
  VideoProgram
  VideoWithBaresip
  CallHistoryWindowTest
  PhoneListsTest
  ContactEditorTest
  HistoryInTheProgram
  VoiceMailInTheProgram
  ExternalToolsInTheProgram
  SettingsInTheProgram
  ReadableWindows
  UsbPageTest
  SmallWindowsInTheProgram
  MixboardInTheProgram
  Servers/ServerSoundInTheProgram
  ServerAudioPanel
)
default_filter=$(printf '%s.*:' "${suites[@]}")
filter=${2:-${default_filter%:}}
tests="$build/bin/ui_tests"
[ -x "$tests" ] || { echo "screenshots: $tests is not built" >&2; exit 1; }
out="$build/screenshots"
rm -rf "$out"
mkdir -p "$out"

xvfb_pid=
wm_pid=
stop() {
  # Only what this script started, by its id.
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
}
trap stop EXIT

# The server picks a free display number itself and writes it to the pipe.
numfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$numfile" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$numfile" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=":$(tr -d '[:space:]' <"$numfile")"
rm -f "$numfile"
[ "$display" != ":" ] || { echo "screenshots: Xvfb gave no display" >&2; exit 1; }

DISPLAY=$display openbox >/dev/null 2>&1 &
wm_pid=$!
# Windows mapped before the manager has the screen are never placed by it:
# wait until it announces itself on the root window.
for _ in $(seq 200); do
  DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm_pid" 2>/dev/null || { echo "screenshots: openbox did not start" >&2; exit 1; }
  sleep 0.05
done
DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
  { echo "screenshots: openbox did not take the screen" >&2; exit 1; }

asan=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0}
# libxkbcommon's strndup reads past a string it knows is unterminated, which
# the strict string check reports; the ctest run keeps the check.
export ASAN_OPTIONS=${asan//strict_string_checks=1/strict_string_checks=0}
# The tray icon on a real display opens the session bus; libdbus keeps a
# buffer for the whole process.
export LSAN_OPTIONS=suppressions=$root/scripts/lsan-desktop.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Without a session bus libdbus forks to launch one, and that child of a
# sanitized, many-threaded test can hang before it runs anything.
export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-unix:path=/nonexistent/quorix-tests-bus}
DISPLAY=$display QT_QPA_PLATFORM=xcb QUORIX_SCREENSHOTS=$out \
  "$tests" --gtest_filter="$filter" --gtest_brief=1
# The set-up wizard's pages.
if [ -x "$build/bin/mixbo_tests" ] && [ -z "${2:-}" ]; then
  DISPLAY=$display QT_QPA_PLATFORM=xcb QUORIX_SCREENSHOTS=$out \
    "$build/bin/mixbo_tests" --gtest_filter='WizardPages.ThePagesAsAUserSeesThem:WizardPages.TheHeaderReads*' \
    --gtest_brief=1
fi
# The register wizard's window: its tests bring their own X server (a
# build without QtWebEngine has none).
if [ -x "$build/bin/wizard_tests" ] && [ -z "${2:-}" ]; then
  QUORIX_SCREENSHOTS=$out "$build/bin/wizard_tests" --gtest_filter='WizardWindowTest.ThePages*' --gtest_brief=1
fi
echo "screenshots: $(find "$out" -name '*.png' | wc -l) pictures in $out"
