#!/usr/bin/env bash
# Installs the Debian 12 packages Quorix needs. Safe to run again: it
# installs only what is missing.
#   scripts/setup-debian.sh run    what building and running the phone needs
#   scripts/setup-debian.sh test   that, and what the tests, the benchmarks,
#                                  the package and the interoperability peers add
set -euo pipefail

# Building and running the phone.
run_packages=(
  build-essential cmake ninja-build pkg-config
  # the monitor sleeper: idle time (XScreenSaver) and monitor power (DPMS);
  # the global hotkeys' key grab (Xlib); whether the X display answers
  # before Qt connects to it (xcb)
  libx11-dev libxss-dev libxext-dev libxcb1-dev
  # audio devices (udev: sound devices plugged in and out); the sound
  # server's client library (PulseAudio's, which PipeWire serves too);
  # speexdsp's resampler between the 8 kHz path and a device's rate;
  # FFTW for the echo canceller's packet pass
  libasound2-dev libudev-dev libpulse-dev libspeexdsp-dev libfftw3-dev
  # codecs of the media library
  libspandsp-dev libbcg729-dev libgsm1-dev libspeex-dev
  libavcodec-dev libavutil-dev libswscale-dev
  # main program foundation (nettle: MD5 for digest authentication too)
  zlib1g-dev nettle-dev
  # main program: Ogg Vorbis ring tones and announcements
  libvorbis-dev
  # updates: signed zip archives (shared by the phone and the updater)
  libzip-dev libsodium-dev
  # main program: Qt 6 (Widgets, Network, D-Bus); the SVG icon engine for
  # the tray's one-colour icon and the theme's scalable icons
  qt6-base-dev libqt6svg6
  # Qt's own texts (its dialogs' buttons, its controls' accessible names) in
  # the user's language
  qt6-translations-l10n
  # the help page F1 opens, rendered from the manual page at build time
  man2html-base
  # the country list made at build time: names and their translations,
  # calling codes, flags
  iso-codes libphonenumber-dev famfamfam-flag-png
)

# What the tests, benchmarks and packaging add.
test_packages=(
  # repeated clean builds; a fast linker for the many sanitizer-built test
  # programs
  ccache mold git
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3
  # the echo canceller's benchmark peer
  libspeexdsp-dev
  # certificates for the tests' local https servers
  openssl
  # the window test of the program updating itself presses a key in another
  # process's window; the global hotkeys' tests press them from outside
  xdotool
  # the checker of the .desktop files the program writes; the desktop's
  # link openers the installed program is tried with (xdg-open, gio)
  desktop-file-utils xdg-utils libglib2.0-bin
  # the register wizard shows the provider's pages in QtWebEngine (a build
  # without it has no wizard)
  qt6-webengine-dev
  # an X server and a private session bus on which a test tray host takes
  # the tray icon; a window manager for the screenshots, and xprop to see
  # it has taken the screen
  xvfb dbus-daemon openbox x11-utils
  # installing and packaging: the icon's pictures drawn from its SVG, the
  # checkers of the metadata and the manual page, the Debian package's
  # dependencies
  librsvg2-bin appstream man-db dpkg-dev file lintian
  # the windows' accessible trees walked over AT-SPI, as a screen reader
  # meets them
  at-spi2-core python3-dbus
  # settings dialog tests: amixer moves a mixer volume from outside
  alsa-utils
  # the sound server tests: a PulseAudio daemon of the test's own with null
  # sinks and sources; pactl loads and unloads them, parec records a sink;
  # the same on PipeWire (its session manager on a private session bus)
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber pipewire-bin
  # SIP parser oracle and benchmark peer, fuzzing
  libosip2-dev clang
  # interoperability peers
  ffmpeg kamailio sip-tester baresip linphone-cli
  # video calls with baresip (its avcodec module); a DNS server for the
  # resolver and ENUM tests
  baresip-ffmpeg dnsmasq-base
  # the network going away and coming back: veth pairs in network namespaces
  # of the tests' own (nsenter comes with util-linux)
  iproute2
)

# The benchmark's peers that no test needs: another desktop phone, and
# ALSA's pulse plug-in that baresip, and qxphone as it ran before its own
# back end, reach a sound server through.
bench_packages=(
  twinkle
  libasound2-plugins
  # the answer path's splits (bench/answer_path.py, answer_syscalls.py)
  linux-perf strace
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *)
    echo "usage: $0 run|test|bench" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
