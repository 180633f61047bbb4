#!/usr/bin/env python3
"""One table of the speed and memory goals, from one run of the benchmarks.

Reads, from the folder given, the google-benchmark programs' JSON
(--benchmark_out: bench_audio.json, bench_codecs.json, bench_sip.json, bench_ilbc.json,
bench_g728.json, bench_g7221.json) and
bench_calls.json and bench_program.json; prints every figure beside its peer's, the ratio, the
goal and whether it is met. A missing file or figure shows as "-".
"""
import json
import os
import sys


def load(folder, name):
    try:
        with open(os.path.join(folder, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def cpu_times(report):
    """CPU time per iteration in microseconds, by benchmark name; the median
    of a run with --benchmark_repetitions where there is one."""
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    times, medians = {}, {}
    for b in (report or {}).get("benchmarks", []):
        if "cpu_time" not in b:
            continue
        value = b["cpu_time"] * scale.get(b.get("time_unit", "ns"), 1e-3)
        if b.get("run_type", "iteration") == "iteration":
            times[b.get("run_name", b["name"])] = value
        elif b.get("aggregate_name") == "median":
            medians[b.get("run_name", b["name"])] = value
    times.update(medians)
    return times


def fmt(value, unit, decimals=2):
    return "-" if value is None else f"{value:.{decimals}f} {unit}".strip()


def ratio(ours, theirs):
    if ours is None or theirs is None or theirs <= 0:
        return None
    return ours / theirs


def g728_rows(folder):
    """G.728 has no other implementation here: each 10 ms frame beside
    G.726-24 (spandsp), with a goal of its own: at most 2% of the frame's
    10 ms of real time."""
    times = cpu_times(load(folder, "bench_g728.json"))
    out = []
    for label, ours, theirs in (("G.728 encode, per 10 ms", "BM_OursG728Encode", "BM_SpandspG726At24Encode"),
                                ("G.728 decode, per 10 ms", "BM_OursG728Decode/postfilter",
                                 "BM_SpandspG726At24Decode")):
        a, b = times.get(ours), times.get(theirs)
        out.append((label, fmt(a, "us"), f"G.726-24 {fmt(b, 'us')}", ratio(a, b), "<= 200 us (2% of real time)",
                    None if a is None else a <= 200))
    return out


def rows(folder):
    out = []
    times = {}
    for name in ("bench_audio.json", "bench_codecs.json", "bench_sip.json", "bench_ilbc.json", "bench_g7221.json"):
        times.update(cpu_times(load(folder, name)))

    def pair(label, ours, theirs, peer, limit, goal):
        a, b = times.get(ours), times.get(theirs)
        r = ratio(a, b)
        out.append((label, fmt(a, "us"), f"{peer} {fmt(b, 'us')}", r, goal, None if r is None else r <= limit))

    pair("echo canceller, per 20 ms packet", "BM_EchoCancellerPacket", "BM_SpeexEchoPacket", "speexdsp",
         2.0, "within 2x of speexdsp")
    out.extend(echo_width_rows(folder))
    pair("G.726-32 encode", "BM_OursG726Encode", "BM_SpandspG726Encode", "spandsp", 1 / 1.5,
         ">= 1.5x faster than spandsp")
    pair("G.726-32 decode", "BM_OursG726Decode", "BM_SpandspG726Decode", "spandsp", 1 / 1.5,
         ">= 1.5x faster than spandsp")
    for mode in ("20ms", "30ms"):
        pair(f"iLBC {mode} decode (no enhancer)", f"BM_OursIlbcDecode/{mode}_plain", f"BM_FfmpegIlbcDecode/{mode}",
             "FFmpeg", 1.0, "not slower than FFmpeg")
    # For the record: the decoder as calls run it (FFmpeg's has no
    # enhancer) and the encoder (FFmpeg has none of its own).
    for mode in ("20ms", "30ms"):
        a, b = times.get(f"BM_OursIlbcDecode/{mode}_enhanced"), times.get(f"BM_FfmpegIlbcDecode/{mode}")
        out.append((f"  iLBC {mode} decode with enhancer", fmt(a, "us"), f"FFmpeg {fmt(b, 'us')}", ratio(a, b), "", None))
        out.append((f"  iLBC {mode} encode", fmt(times.get(f"BM_OursIlbcEncode/{mode}"), "us"), "-", None, "", None))
    pair("SIP full read of a call", "BM_SipReadCall", "BM_OsipReadCall", "libosip2", 0.5,
         ">= 2x faster than libosip2")
    out.extend(g728_rows(folder))
    for rate in ("24000", "32000"):
        pair(f"G.722.1 {rate[:2]}k decode, per frame", f"BM_OursG7221Decode/{rate}",
             f"BM_FfmpegSirenDecode/{rate}", "FFmpeg siren", 1.0, "not slower than FFmpeg's siren")

    calls = load(folder, "bench_calls.json") or {}
    # bench_calls writes its goals; these stand in when it did not run.
    goals = {"setup_ratio": 1.5, "idle_cpu_percent": 0.1, "idle_wakeups_per_second": 20,
             "held_cpu_ratio": 0.67, "held_rss_per_call_mb": 0.15}
    goals.update(calls.get("goals", {}))
    phones = calls.get("phones", {})
    q, b = phones.get("quorix", {}), phones.get("baresip", {})

    def get(phone, *path):
        v = phone
        for p in path:
            if not isinstance(v, dict) or p not in v:
                return None
            v = v[p]
        return v

    limit = goals.get("setup_ratio", 1.5)
    for label, key in (("call set-up: INVITE -> first 1xx, median", "provisional_median_ms"),
                       ("call set-up: INVITE -> 200, median", "answer_median_ms")):
        a, c = get(q, "setup", key), get(b, "setup", key)
        r = ratio(a, c)
        out.append((label, fmt(a, "ms"), f"baresip {fmt(c, 'ms')}", r, f"within {limit}x of baresip",
                    None if r is None else r <= limit))
    for label, key, unit, goal_key, text in (
            ("idle registered account: CPU", "cpu_percent", "%", "idle_cpu_percent", "< {} % of a core"),
            ("idle registered account: wake-ups", "wakeups_per_second", "/s", "idle_wakeups_per_second",
             "< {} per second")):
        a, c = get(q, "idle", key), get(b, "idle", key)
        limit = goals.get(goal_key)
        out.append((label, fmt(a, unit, 3), f"baresip {fmt(c, unit, 3)}", ratio(a, c), text.format(limit),
                    None if a is None or limit is None else a < limit))
    held_q = {h["calls"]: h for h in q.get("held", [])}
    held_b = {h["calls"]: h for h in b.get("held", [])}
    n = max(list(held_q) + list(held_b) + [99])
    a, c = get(held_q, n, "cpu_percent"), get(held_b, n, "cpu_percent")
    limit = goals.get("held_cpu_ratio")
    r = ratio(a, c)
    out.append((f"CPU at {n} held calls", fmt(a, "%"), f"baresip {fmt(c, '%')}", r,
                f"ratio <= {limit} (before)", None if r is None or limit is None else r <= limit))
    a, c = q.get("rss_per_call_mb"), b.get("rss_per_call_mb")
    limit = goals.get("held_rss_per_call_mb")
    out.append(("RSS per held call", fmt(a, "MB", 3), f"baresip {fmt(c, 'MB', 3)}", ratio(a, c),
                f"< {limit} MB", None if a is None or limit is None else a < limit))
    out.extend(program_rows(folder))
    out.extend(program_thread_rows(folder))
    out.extend(mouth_ear_rows(folder))
    out.extend(program_call_rows(folder))
    return out


def echo_width_rows(folder):
    """The echo canceller at each narrower vector width than the widest,
    beside speexdsp: a CPU without AVX-512 takes the four-double (AVX2)
    pass, and its goal is the same."""
    times = cpu_times(load(folder, "bench_audio.json"))
    theirs = times.get("BM_SpeexEchoPacket")
    out = []
    for width, label in ((4, "AVX2"),):
        ours = times.get(f"BM_EchoCancellerPacketWidth/{width}")
        r = ratio(ours, theirs)
        out.append((f"echo canceller, width {width} ({label}), per packet", fmt(ours, "us"),
                    f"speexdsp {fmt(theirs, 'us')}", r, "within 2x of speexdsp", None if r is None else r <= 2.0))
    return out


def program_rows(folder):
    """The quorix program itself (bench_program): start times and the idle
    registered account, beside their goals."""
    report = load(folder, "bench_program.json") or {}
    goals = {"idle_cpu_percent": 0.2, "idle_wakeups_per_second": 5, "idle_rss_mb": 45, "window_shown_ms": 500,
             "register_sent_ms": 600}
    goals.update(report.get("goals", {}))
    start, idle = report.get("start", {}), report.get("idle", {})
    out = []

    def row(label, value, unit, decimals, goal_key, text, below):
        limit = goals.get(goal_key)
        met = None if value is None or limit is None else (value < limit if below else value <= limit)
        out.append((label, fmt(value, unit, decimals), "-", None, text.format(limit), met))

    row("program start -> phone window shown, median", start.get("window_shown_median_ms"), "ms", 0,
        "window_shown_ms", "<= {} ms", False)
    row("program start -> REGISTER sent, median", start.get("register_sent_median_ms"), "ms", 0,
        "register_sent_ms", "<= {} ms", False)
    row("program idle, registered: CPU", idle.get("cpu_percent"), "%", 3, "idle_cpu_percent", "< {} % of a core", True)
    row("program idle, registered: wake-ups", idle.get("wakeups_per_second"), "/s", 2, "idle_wakeups_per_second",
        "< {} per second", True)
    row("program idle, registered: RSS", idle.get("rss_mb"), "MB", 1, "idle_rss_mb", "<= {} MB", False)
    # The same on an X server (Xvfb, the xcb platform), as a desktop runs it.
    x = report.get("idle_xcb")
    if x is not None:
        row("program idle on X (xcb): CPU", x.get("cpu_percent"), "%", 3, "idle_cpu_percent", "< {} % of a core", True)
        row("program idle on X (xcb): wake-ups", x.get("wakeups_per_second"), "/s", 2, "idle_wakeups_per_second",
            "< {} per second", True)
        row("program idle on X (xcb): RSS", x.get("rss_mb"), "MB", 1, "idle_rss_mb", "<= {} MB", False)
    return out


def program_thread_rows(folder, shown=4):
    """Where the idle program's CPU and wake-ups go: its busiest threads
    (bench_program), for the record; the goals are the whole program's."""
    idle = (load(folder, "bench_program.json") or {}).get("idle", {})
    out = []
    for t in idle.get("busiest_threads", [])[:shown]:
        label = "  idle thread {} ({})".format(t.get("tid"), t.get("name"))
        value = "{} % {}/s".format(fmt(t.get("cpu_percent"), "", 3), fmt(t.get("wakeups_per_second"), "", 2))
        out.append((label, value, "-", None, "", None))
    return out


def calls_text(report):
    """Which call's cost stands in the table when each pair called more than once."""
    n = report.get("calls", 1)
    return f" (median of {n} calls)" if n > 1 else ""


def mouth_ear_rows(folder):
    """Mouth-to-ear, mouth to wire and one call's cost (bench_mouth_ear.json)."""
    report = load(folder, "bench_mouth_ear.json") or {}
    goals = {"mouth_to_ear_ms": 100, "mouth_to_wire_ms": 20}
    goals.update(report.get("goals", {}))
    phones = report.get("phones", {})
    q, b = phones.get("qxphone", {}), phones.get("baresip", {})
    out = []
    a = q.get("mouth_to_ear_ms")
    limit = goals["mouth_to_ear_ms"]
    out.append(("mouth-to-ear, qxphone <-> qxphone", fmt(a, "ms", 1), "-", None, f"< {limit} ms",
                None if a is None else a < limit))
    # baresip's ear in the benchmark is its decoder's output.
    a, c = q.get("mouth_to_decoder_ms"), b.get("mouth_to_decoder_ms")
    r = ratio(a, c)
    out.append(("mouth to the callee's decoder", fmt(a, "ms", 1), f"baresip {fmt(c, 'ms', 1)}", r, "<= baresip's",
                None if r is None else r <= 1))
    a = q.get("mouth_to_wire_ms")
    limit = goals["mouth_to_wire_ms"]
    out.append(("mouth to wire", fmt(a, "ms", 1), "-", None, f"<= {limit} ms", None if a is None else a <= limit))
    of = calls_text(report)
    for label, key, unit in (("one call: CPU" + of, "call_cpu_percent", "%"),
                             ("one call: wake-ups" + of, "call_wakeups_per_second", "/s")):
        a, c = q.get(key), b.get(key)
        r = ratio(a, c)
        out.append((label, fmt(a, unit), f"baresip {fmt(c, unit)}", r, "<= baresip's", None if r is None else r <= 1))
    return out


def program_call_rows(folder):
    """The quorix program in a call (bench_mouth_ear.json): its ear beside
    qxphone's, and one call's CPU and wake-ups, the program as callee beside
    baresip's callee in the same run."""
    report = load(folder, "bench_mouth_ear.json") or {}
    phones = report.get("phones", {})
    q, p, b = phones.get("qxphone", {}), phones.get("program", {}), phones.get("baresip", {})
    of = calls_text(report)
    out = []
    a, c = p.get("mouth_to_ear_ms"), q.get("mouth_to_ear_ms")
    r = ratio(a, c)
    out.append(("mouth-to-ear into the program's ear", fmt(a, "ms", 1), f"qxphone {fmt(c, 'ms', 1)}", r,
                "<= qxphone's", None if r is None else r <= 1))
    out.extend(per_call_row(p, q, "ear_per_call_ms", "ms", 1, "qxphone"))
    for label, key, unit in (("one call in the program: CPU" + of, "callee_cpu_percent", "%"),
                             ("one call in the program: wake-ups" + of, "callee_wakeups_per_second", "/s")):
        a, c = p.get(key), b.get(key)
        r = ratio(a, c)
        out.append((label, fmt(a, unit), f"baresip {fmt(c, unit)}", r, "<= baresip's callee",
                    None if r is None else r <= 1))
        if key == "callee_cpu_percent":
            out.extend(per_call_row(p, b, "callee_cpu_per_call", "%", 2, "baresip"))
    return out


def per_call_row(ours, peer, key, unit, decimals, peer_name):
    """The lowest and highest of the calls' own figures at both ends: how
    far apart single calls of the same pair fall."""
    def spread(values):
        values = [v for v in values or [] if v is not None]
        if len(values) < 2:
            return None
        return f"{min(values):.{decimals}f}-{max(values):.{decimals}f} {unit}"
    a, c = spread(ours.get(key)), spread(peer.get(key))
    if a is None and c is None:
        return []
    return [("  each call's own", a or "-", f"{peer_name} {c or '-'}", None, "", None)]


def main():
    if len(sys.argv) != 2:
        print("usage: summary.py RESULTS_FOLDER", file=sys.stderr)
        return 2
    table = rows(sys.argv[1])
    header = ("figure", "quorix", "peer", "ratio", "goal", "met")
    lines = [(l, a, p, "-" if r is None else f"{r:.2f}", g, "-" if m is None else ("met" if m else "NOT met"))
             for l, a, p, r, g, m in table]
    widths = [max(len(str(x[i])) for x in [header] + lines) for i in range(len(header))]
    print("\nSummary (ratio: ours / peer's; below 1 means ours is faster or smaller)")
    for row in [header] + lines:
        print("  ".join(str(x).ljust(w) for x, w in zip(row, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
