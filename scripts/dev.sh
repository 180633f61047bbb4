#!/usr/bin/env bash
# The project's two entry points:
#   scripts/dev.sh run   install what is needed, build, start the program
#   scripts/dev.sh test  install what is needed, build with AddressSanitizer and
#                        UndefinedBehaviorSanitizer, run every test
# Other commands: build, bench, package (a Debian package in
# build-package/packages).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

case "${1:-}" in
  run)
    "$root/scripts/setup-debian.sh" run
    configure "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_TESTS=OFF
    ninja -C "$root/build" -j "$jobs"
    shift
    # The main program; options go to it ("/LOG", "/MULTIPLE /PHONEID=2").
    # The command-line phone stays a tool: build/bin/qxphone --help.
    exec "$root/build/bin/quorix" "$@"
    ;;
  build)
    "$root/scripts/setup-debian.sh" test
    configure "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_TESTS=ON
    ninja -C "$root/build" -j "$jobs"
    ;;
  test)
    "$root/scripts/setup-debian.sh" test
    configure "$root/build-ci" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_SANITIZE=ON -DQUORIX_WERROR=ON
    ninja -C "$root/build-ci" -j "$jobs"
    # CI builds with GCC; clang (Debian's, which the fuzz targets and some
    # packagers use) must take the same sources: each is checked once more
    # with it, for errors only (a few minutes).
    python3 "$root/scripts/clang-check.py" "$root/build-ci" -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    # Many tests sleep on sockets and clocks; run more of them than cores.
    ctest --test-dir "$root/build-ci" --output-on-failure --timeout 300 -j $((jobs * 2))
    # The windows once more on an X server with a window manager; the
    # pictures stay in build-ci/screenshots.
    "$root/scripts/screenshots.sh" "$root/build-ci"
    ;;
  package)
    "$root/scripts/setup-debian.sh" test
    # Debian's hardening flags (stack protector, fortified functions, full
    # RELRO and immediate binding), as a Debian build would set them.
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    configure "$root/build-package" -DCMAKE_BUILD_TYPE=Release -DQUORIX_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
    ninja -C "$root/build-package" -j "$jobs"
    cpack --config "$root/build-package/CPackConfig.cmake" -B "$root/build-package/packages"
    ls "$root"/build-package/packages/*.deb
    ;;
  bench)
    "$root/scripts/setup-debian.sh" bench
    configure "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DQUORIX_BENCH=ON -DQUORIX_TESTS=OFF
    ninja -C "$root/build-bench" -j "$jobs"
    results="$root/build-bench/results"
    rm -rf "$results"
    # Each figure is the median of several runs (QX_BENCH_RUNS, 3), with
    # the machine each ran on; pin a shared machine's runs to a few cores
    # (taskset -c 0-2 ./scripts/dev.sh bench).
    runs=${QX_BENCH_RUNS:-3}
    for run in $(seq 1 "$runs"); do
      out="$results/run-$run"
      mkdir -p "$out"
      python3 "$root/bench/machine.py" start "$out/machine.json"
      # A failing program leaves its figures out of the summary, not the others.
      # The table's figures per frame are each the median of five
      # repetitions interleaved at random with the peer's: a single
      # measurement of the same code read 0.97 and 1.05 times speexdsp in
      # one run, and a neighbour's burst lands on ours and the peer's alike.
      for b in "$root"/build-bench/bin/bench_*; do
        name=$(basename "$b")
        [ "$name" = bench_calls ] && continue
        [ "$name" = bench_program ] && continue
        [ "$name" = bench_mouth_ear ] && continue
        repeat=()
        case "$name" in
          bench_audio | bench_codecs | bench_sip | bench_ilbc | bench_g728 | bench_g7221)
            repeat=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true) ;;
        esac
        "$b" "${repeat[@]}" --benchmark_out="$out/$name.json" --benchmark_out_format=json || echo "$name failed" >&2
      done
      # Peers on loopback, one phone after the other (minutes; QX_BENCH_LONG=1
      # idles 60 s instead of 20).
      "$root/build-bench/bin/bench_calls" --json "$out/bench_calls.json" || echo "bench_calls failed" >&2
      # Both phones again on each sound server the benchmark starts itself,
      # baresip through ALSA's pulse plug-in (a few minutes each); 30 held
      # calls is what baresip's two connections a call leave it of the
      # server's 64.
      for server in pulseaudio pipewire; do
        "$root/build-bench/bin/bench_calls" --audio-server "$server" --held 1,30,99 \
          --json "$out/bench_calls_$server.json" || echo "bench_calls on $server failed" >&2
      done
      # The program itself: its start, a minute idle with a registered account
      # and its first calls.
      "$root/build-bench/bin/bench_program" --json "$out/bench_program.json" || echo "bench_program failed" >&2
      # Mouth-to-ear, mouth to wire and one call's cost beside baresip.
      "$root/build-bench/bin/bench_mouth_ear" --json "$out/bench_mouth_ear.json" || echo "bench_mouth_ear failed" >&2
      # qxphone -> qxphone again on each sound server, both ends timed on the
      # server's clock: what the server holds of the mouth-to-ear.
      for server in pulseaudio pipewire; do
        "$root/build-bench/bin/bench_mouth_ear" --audio-server "$server" --json "$out/bench_mouth_ear_$server.json" ||
          echo "bench_mouth_ear on $server failed" >&2
      done
      python3 "$root/bench/machine.py" end "$out/machine.json"
    done
    python3 "$root/bench/summary.py" "$results"
    ;;
  *)
    echo "usage: $0 run|test|build|bench|package" >&2
    exit 2
    ;;
esac
