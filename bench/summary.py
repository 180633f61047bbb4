#!/usr/bin/env python3
"""One table of the speed and memory goals, from one or more runs of the benchmarks.

usage: summary.py [--markdown] RESULTS_FOLDER ...  (--markdown: the table
as Markdown, as docs/benchmarks.md shows it)

Each folder given holds one run: the google-benchmark programs' JSON
(--benchmark_out: bench_audio.json, bench_codecs.json, bench_sip.json,
bench_ilbc.json, bench_g728.json, bench_g7221.json),
bench_calls.json, bench_program.json, bench_mouth_ear.json, where made
bench_calls_pulseaudio.json and bench_calls_pipewire.json (the phones on a
sound server: qxphone, qxphone through ALSA's pulse plug-in as it reached a
server before its own back end, the program where the run had it, and
baresip through ALSA's pulse plug-in),
bench_mouth_ear_pulseaudio.json and bench_mouth_ear_pipewire.json (qxphone ->
qxphone on a sound server, both ends on its clock), and machine.json
(what dev.sh notes of the machine: CPU, the cores the run was pinned to, the
load). A folder that holds run-1, run-2, ... stands for those runs. With
several runs every figure is the median of the runs with its lowest and
highest beside it, and a goal is judged on the median. A missing file or
figure shows as "-".

A peer's test harness costs are taken off its figures where the benchmark
measured them (baresip's file source: its copy of the file per call, and its
threads' wake-ups beyond one a packet at what an empty wake-up of that loop
was measured to cost); the rows say so, the estimate taken before (those
threads' CPU in proportion to the wake-ups) stays as a row for the record,
and the phones' set-ups are printed below the table.

Wake-ups are voluntary context switches (a sleep ended); forced ones (another
thread taking the CPU from a running one) have rows of their own, and the
sum, which the rows of wake-ups showed before, stays for the record. A run
from before the split has only the sum, in its wake-ups.
"""
import json
import os
import statistics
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


def counter(report, name, key):
    """A counter google-benchmark wrote beside a benchmark's times (None when absent)."""
    for b in (report or {}).get("benchmarks", []):
        if b.get("run_type", "iteration") == "iteration" and b.get("run_name", b.get("name")) == name:
            return b.get(key)
    return None


def ratio(ours, theirs):
    if ours is None or theirs is None or theirs <= 0:
        return None
    return ours / theirs


def get(value, *path):
    for p in path:
        if not isinstance(value, dict) or p not in value:
            return None
        value = value[p]
    return value


def minus(value, taken):
    """value less what a test harness took of it (nothing when not measured)."""
    if value is None:
        return None
    return value - (taken or 0)


def first_of(d, *keys):
    """The first of keys d has (a figure an older run wrote under another key)."""
    return next((d[k] for k in keys if d.get(k) is not None), None)


def forced_and_all(d, prefix=""):
    """Forced switches and all switches (the wake-ups as counted before) of a
    figure; a run from before the split counted the sum as its wake-ups."""
    return (d.get(f"{prefix}forced_switches_per_second"),
            first_of(d, f"{prefix}switches_per_second", f"{prefix}wakeups_per_second"))


def switch_rows(label, ours, peer, peer_name, decimals, prefix=""):
    """The rows for the record beside a row of wake-ups: forced switches, and
    the sum the wake-ups' rows showed before."""
    (q_forced, q_all), (p_forced, p_all) = forced_and_all(ours, prefix), forced_and_all(peer, prefix)
    return [Row(f"{label}: forced switches", q_forced, p_forced, peer_name, "/s", decimals),
            Row(f"{label}: all switches (the wake-ups as counted before)", q_all, p_all, peer_name, "/s",
                decimals)]


class Row:
    """One figure: ours beside the peer's, the ratio, the goal.

    check(ours, peer, ratio) says whether the goal is met (None: no goal).
    A row with text is a note (a thread's load, a spread) and is shown as it
    is from the first run that has it.
    """

    def __init__(self, label, ours=None, peer=None, peer_name="", unit="", decimals=2, goal="", check=None,
                 text=None):
        self.label, self.ours, self.peer, self.peer_name = label, ours, peer, peer_name
        self.unit, self.decimals, self.goal, self.check, self.text = unit, decimals, goal, check, text

    def ratio(self):
        return ratio(self.ours, self.peer)


def below(limit):
    return lambda ours, peer, r: None if ours is None else ours < limit


def at_most(limit):
    return lambda ours, peer, r: None if ours is None else ours <= limit


def ratio_at_most(limit):
    return lambda ours, peer, r: None if r is None else r <= limit


def g728_rows(folder):
    """G.728 has no other implementation here: each 10 ms frame beside
    G.726-24 (spandsp), with a goal of its own: at most 2% of the frame's
    10 ms of real time."""
    times = cpu_times(load(folder, "bench_g728.json"))
    out = []
    for label, ours, theirs in (("G.728 encode, per 10 ms", "BM_OursG728Encode", "BM_SpandspG726At24Encode"),
                                ("G.728 decode, per 10 ms", "BM_OursG728Decode/postfilter",
                                 "BM_SpandspG726At24Decode")):
        out.append(Row(label, times.get(ours), times.get(theirs), "G.726-24", "us", 2, "<= 200 us (2% of real time)",
                       at_most(200)))
    out.append(Row("  G.728 decode without the postfilter", times.get("BM_OursG728Decode/plain"),
                   times.get("BM_SpandspG726At24Decode"), "G.726-24", "us", 2))
    return out


def rows(folder):
    out = []
    times = {}
    for name in ("bench_audio.json", "bench_codecs.json", "bench_sip.json", "bench_ilbc.json", "bench_g7221.json"):
        times.update(cpu_times(load(folder, name)))

    def pair(label, ours, theirs, peer, limit, goal):
        out.append(Row(label, times.get(ours), times.get(theirs), peer, "us", 2, goal, ratio_at_most(limit)))

    pair("echo canceller, per 20 ms packet (widest)", "BM_EchoCancellerPacket", "BM_SpeexEchoPacket", "speexdsp",
         2.0, "within 2x of speexdsp")
    # A CPU without AVX-512 takes the four-double (AVX) pass, one without AVX
    # the two-lane (SSE2) pass; their goal is the same.
    pair("echo canceller, width 4 (AVX), per packet", "BM_EchoCancellerPacketWidth/4", "BM_SpeexEchoPacket",
         "speexdsp", 2.0, "within 2x of speexdsp")
    pair("echo canceller, width 2 (SSE2), per packet", "BM_EchoCancellerPacketWidth/2", "BM_SpeexEchoPacket",
         "speexdsp", 2.0, "within 2x of speexdsp")
    # For the record: the loudspeaker quiet, nothing to adapt.
    out.append(Row("  echo canceller, a packet with the loudspeaker quiet", times.get("BM_EchoCancellerQuietPacket"),
                   None, "", "us", 2))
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
        out.append(Row(f"  iLBC {mode} decode with enhancer", times.get(f"BM_OursIlbcDecode/{mode}_enhanced"),
                       times.get(f"BM_FfmpegIlbcDecode/{mode}"), "FFmpeg", "us", 2))
        out.append(Row(f"  iLBC {mode} encode", times.get(f"BM_OursIlbcEncode/{mode}"), None, "", "us", 2))
    pair("SIP full read of a call", "BM_SipReadCall", "BM_OsipReadCall", "libosip2", 0.5,
         ">= 2x faster than libosip2")
    out.extend(g728_rows(folder))
    g7221 = load(folder, "bench_g7221.json")
    for rate in ("24000", "32000"):
        # Siren refuses many of our frames at once, which makes its plain
        # average cheap: the pair is timed on the frames siren decodes.
        pair(f"G.722.1 {rate[:2]}k decode, per frame siren takes", f"BM_OursG7221DecodeSirenSet/{rate}",
             f"BM_FfmpegSirenDecodeSirenSet/{rate}", "FFmpeg siren", 1.0, "not slower than FFmpeg's siren")
        refused = counter(g7221, f"BM_FfmpegSirenDecode/{rate}", "refused")
        out.append(Row(f"  G.722.1 {rate[:2]}k decode over all frames", times.get(f"BM_OursG7221Decode/{rate}"),
                       times.get(f"BM_FfmpegSirenDecode/{rate}"), "FFmpeg siren", "us", 2))
        out.append(Row(f"  G.722.1 {rate[:2]}k: frames siren refuses", None if refused is None else refused * 100,
                       None, "", "%", 0))
    out.extend(call_rows(folder))
    out.extend(server_rows(folder))
    out.extend(program_rows(folder))
    out.extend(program_history_rows(folder))
    out.extend(program_thread_rows(folder))
    out.extend(mouth_ear_rows(folder))
    out.extend(mouth_ear_server_rows(folder))
    out.extend(program_call_rows(folder))
    return out


def call_rows(folder):
    """qxphone beside baresip (bench_calls.json)."""
    calls = load(folder, "bench_calls.json") or {}
    # bench_calls writes its goals; these stand in when it did not run.
    goals = {"setup_ratio": 1.5, "idle_cpu_percent": 0.1, "idle_wakeups_per_second": 20,
             "held_cpu_ratio": 0.67, "held_rss_per_call_mb": 0.15, "first_answer_ratio": 1.5}
    goals.update(calls.get("goals", {}))
    phones = calls.get("phones", {})
    q, b = phones.get("quorix", {}), phones.get("baresip", {})
    out = []
    limit = goals["setup_ratio"]
    for label, key in (("call set-up: INVITE -> first 1xx, median", "provisional_median_ms"),
                       ("call set-up: INVITE -> 200, median", "answer_median_ms")):
        out.append(Row(label, get(q, "setup", key), get(b, "setup", key), "baresip", "ms", 2,
                       f"within {limit}x of baresip", ratio_at_most(limit)))
    for name, phone in (("qxphone", q), ("baresip", b)):
        first, later = get(phone, "setup", "first_answer_ms"), get(phone, "setup", "later_answer_median_ms")
        # ours: the first call; "peer": the same phone's later calls.
        # Called as soon as the phone has started: for the record; the goal
        # is the program's, called after it idled (program_rows).
        out.append(Row(f"  first call after start, {name}: INVITE -> 200", first, later, "later calls", "ms", 2))
    for label, key, unit, goal_key, text in (
            ("idle registered account: CPU", "cpu_percent", "%", "idle_cpu_percent", "< {} % of a core"),
            ("idle registered account: wake-ups", "wakeups_per_second", "/s", "idle_wakeups_per_second",
             "< {} per second")):
        limit = goals.get(goal_key)
        out.append(Row(label, get(q, "idle", key), get(b, "idle", key), "baresip", unit, 3, text.format(limit),
                       below(limit)))
    out.extend(switch_rows("  idle registered account", q.get("idle") or {}, b.get("idle") or {}, "baresip", 3))
    held_q = {h["calls"]: h for h in q.get("held", [])}
    held_b = {h["calls"]: h for h in b.get("held", [])}
    n = max(list(held_q) + list(held_b) + [99])
    hq, hb = held_q.get(n, {}), held_b.get(n, {})
    limit = goals.get("held_cpu_ratio")
    out.append(Row(f"CPU at {n} held calls (baresip less its source's pacing)",
                   minus(hq.get("cpu_percent"), hq.get("harness_cpu_percent")),
                   minus(hb.get("cpu_percent"), hb.get("harness_cpu_percent")), "baresip", "%", 2,
                   f"ratio <= {limit}", ratio_at_most(limit)))
    # Before its cost was measured the pacing was taken off in proportion
    # to the wake-ups (what an older run took off).
    def proportional(h):
        return minus(h.get("cpu_percent"), first_of(h, "proportional_harness_cpu_percent", "harness_cpu_percent"))
    out.append(Row("  less the pacing in proportion (as before)", proportional(hq), proportional(hb), "baresip", "%",
                   2))
    out.append(Row("  as run", hq.get("cpu_percent"), hb.get("cpu_percent"), "baresip", "%", 2))
    out.append(Row("  an empty wake-up of baresip's source thread, measured beside its held calls",
                   None, hb.get("empty_wakeup_us"), "baresip", "us", 1))
    limit = goals.get("held_rss_per_call_mb")
    out.append(Row("RSS per held call (baresip less its copy of the file)",
                   minus(q.get("rss_per_call_mb"), q.get("harness_rss_per_call_mb")),
                   minus(b.get("rss_per_call_mb"), b.get("harness_rss_per_call_mb")), "baresip", "MB", 3,
                   f"< {limit} MB", below(limit)))
    out.append(Row("  as run", q.get("rss_per_call_mb"), b.get("rss_per_call_mb"), "baresip", "MB", 3))
    return out


SOUND_SERVERS = ("pulseaudio", "pipewire")


def server_rows(folder):
    """qxphone on a sound server (bench_calls --audio-server NAME --phone
    quorix, as bench_calls_NAME.json) beside qxphone on the virtual card in
    the same run; the server's own CPU is not counted. Only where the run
    has such a file."""
    card = get(load(folder, "bench_calls.json") or {}, "phones", "quorix") or {}
    out = []
    for server in SOUND_SERVERS:
        report = load(folder, f"bench_calls_{server}.json") or {}
        phones = report.get("phones") or {}
        q = phones.get("quorix")
        if q is None:
            continue

        def held(phone, n):
            return next((h for h in phone.get("held", []) if h.get("calls") == n), {})

        for label, ours, peer, unit, decimals in (
                ("idle: CPU", get(q, "idle", "cpu_percent"), get(card, "idle", "cpu_percent"), "%", 3),
                ("idle: wake-ups", get(q, "idle", "wakeups_per_second"), get(card, "idle", "wakeups_per_second"),
                 "/s", 1),
                ("1 held call: CPU", held(q, 1).get("cpu_percent"), held(card, 1).get("cpu_percent"), "%", 2),
                ("1 held call: wake-ups", held(q, 1).get("wakeups_per_second"),
                 held(card, 1).get("wakeups_per_second"), "/s", 0),
                ("99 held calls: CPU", held(q, 99).get("cpu_percent"), held(card, 99).get("cpu_percent"), "%", 1),
                ("99 held calls: wake-ups", held(q, 99).get("wakeups_per_second"),
                 held(card, 99).get("wakeups_per_second"), "/s", 0),
                ("INVITE -> 200, median", get(q, "setup", "answer_median_ms"), get(card, "setup", "answer_median_ms"),
                 "ms", 2)):
            out.append(Row(f"  qxphone on {server}: {label}", ours, peer, "virtual card", unit, decimals))
        # A server's threads preempt the phone at each message: forced
        # switches, not wake-ups.
        for n in (1, 99):
            out.extend(switch_rows(f"  qxphone on {server}: {n} held call" + ("" if n == 1 else "s"), held(q, n),
                                   held(card, n), "virtual card", 0))
        a = phones.get("quorix-alsa")
        if a and (a.get("held") or a.get("idle")):
            goals = {"idle_cpu_percent": 0.1, "idle_wakeups_per_second": 20}
            goals.update(report.get("goals") or {})
            out.extend(back_end_rows(server, q, a, goals))
        b = phones.get("baresip")
        if b and (b.get("held") or b.get("idle")):
            out.extend(server_peer_rows(server, q, b))
            # The program on the same server, where the run had it.
            p = phones.get("program")
            if p and (p.get("held") or p.get("idle")):
                out.extend(server_peer_rows(server, p, b, "the program"))
    return out


def back_end_rows(server, q, a, goals):
    """qxphone's own back end on a sound server beside the same qxphone
    through ALSA's default device and the pulse plug-in, as the phone reached
    the server before it had a back end: the back end's figures stay within
    those. Idle, where both are a rounding's worth, is held to the idle goals."""
    name = f"qxphone's back end on {server}"
    via = "through ALSA's plug-in"
    cpu, wakeups = goals["idle_cpu_percent"], goals["idle_wakeups_per_second"]
    out = [Row(f"{name}: idle CPU", get(q, "idle", "cpu_percent"), get(a, "idle", "cpu_percent"), via,
               "%", 3, f"< {cpu} % of a core", below(cpu)),
           Row(f"{name}: idle wake-ups", get(q, "idle", "wakeups_per_second"),
               get(a, "idle", "wakeups_per_second"), via, "/s", 1, f"< {wakeups} per second",
               below(wakeups))]
    counts = sorted({h.get("calls") for p in (q, a) for h in p.get("held", []) if h.get("calls")})
    for n in counts:
        hq, ha = held_at(q, n), held_at(a, n)
        held = f"{n} held call" + ("" if n == 1 else "s")
        out.append(Row(f"{name}: {held}: CPU", hq.get("cpu_percent"), ha.get("cpu_percent"), via, "%",
                       2, "<= through ALSA's plug-in", ratio_at_most(1.0)))
        out.append(Row(f"{name}: {held}: wake-ups", hq.get("wakeups_per_second"),
                       ha.get("wakeups_per_second"), via, "/s", 0, "<= through ALSA's plug-in", ratio_at_most(1.0)))
    return out


def held_at(phone, n):
    return next((h for h in phone.get("held", []) if h.get("calls") == n), {})


def server_peer_rows(server, q, b, ours="qxphone"):
    """qxphone (or the program) beside baresip on the same sound server, as
    a user's desktop runs each (nothing taken off baresip's figures). A
    held-call count baresip could not hold shows as "-" on its side; memory
    per call is taken over the counts both held."""
    name = f"  on {server}, {ours} beside baresip"
    out = [Row(f"{name}: idle CPU", get(q, "idle", "cpu_percent"), get(b, "idle", "cpu_percent"), "baresip", "%", 3),
           Row(f"{name}: idle wake-ups", get(q, "idle", "wakeups_per_second"), get(b, "idle", "wakeups_per_second"),
               "baresip", "/s", 1)]
    counts = sorted({h.get("calls") for p in (q, b) for h in p.get("held", []) if h.get("calls")})
    for n in counts:
        hq, hb = held_at(q, n), held_at(b, n)
        held = f"{n} held call" + ("" if n == 1 else "s")
        out.append(Row(f"{name}: {held}: CPU", hq.get("cpu_percent"), hb.get("cpu_percent"), "baresip", "%", 2))
        out.append(Row(f"{name}: {held}: wake-ups", hq.get("wakeups_per_second"),
                       hb.get("wakeups_per_second"), "baresip", "/s", 0))
        out.extend(switch_rows(f"{name}: {held}", hq, hb, "baresip", 0))
    both = [n for n in counts if held_at(q, n).get("rss_mb") is not None and held_at(b, n).get("rss_mb") is not None]
    if len(both) >= 2:
        low, high = both[0], both[-1]

        def per_call(p):
            return (held_at(p, high)["rss_mb"] - held_at(p, low)["rss_mb"]) / (high - low)
        out.append(Row(f"{name}: RSS per held call ({low} to {high} calls)", per_call(q), per_call(b), "baresip",
                       "MB", 3))
    return out


def program_rows(folder):
    """The quorix program itself (bench_program): start times, the idle
    registered account and its first call, beside their goals."""
    report = load(folder, "bench_program.json") or {}
    goals = {"idle_cpu_percent": 0.2, "idle_wakeups_per_second": 5, "idle_rss_mb": 45, "window_shown_ms": 500,
             "register_sent_ms": 600, "first_answer_ratio": 1.5}
    goals.update(report.get("goals", {}))
    start, idle, calls = report.get("start", {}), report.get("idle", {}), report.get("calls", {})
    out = []

    def row(label, value, unit, decimals, goal_key, text, strict):
        limit = goals.get(goal_key)
        out.append(Row(label, value, None, "", unit, decimals, text.format(limit),
                       below(limit) if strict else at_most(limit)))

    row("program start -> phone window shown, median", start.get("window_shown_median_ms"), "ms", 0,
        "window_shown_ms", "<= {} ms", False)
    row("program start -> REGISTER sent, median", start.get("register_sent_median_ms"), "ms", 0,
        "register_sent_ms", "<= {} ms", False)
    row("program idle, registered: CPU", idle.get("cpu_percent"), "%", 3, "idle_cpu_percent", "< {} % of a core", True)
    row("program idle, registered: wake-ups", idle.get("wakeups_per_second"), "/s", 2, "idle_wakeups_per_second",
        "< {} per second", True)
    row("program idle, registered: RSS", idle.get("rss_mb"), "MB", 1, "idle_rss_mb", "<= {} MB", False)
    # The same with 2 new voice messages waiting at a voicemail server behind
    # kamailio, beside the idle spell without them: what the messages cost.
    waiting = report.get("idle_messages_waiting")
    if waiting is not None:
        limit = goals.get("messages_waiting_cpu_percent", 0.05)
        out.append(Row("program idle, 2 voice messages waiting: CPU", waiting.get("cpu_percent"),
                       idle.get("cpu_percent"), "without", "%", 3, f"< {limit} % of a core", below(limit)))
        # Nothing the window shows moves: the wake-ups are those without
        # messages, within the half a wake-up a second they move by anyway.
        out.append(Row("program idle, 2 voice messages waiting: wake-ups", waiting.get("wakeups_per_second"),
                       idle.get("wakeups_per_second"), "without", "/s", 2, "as without (+0.5/s)",
                       lambda ours, peer, r: None if ours is None or peer is None else ours <= peer + 0.5))
    limit = goals["first_answer_ratio"]
    out.append(Row("program's first call after start: INVITE -> 200", calls.get("first_answer_ms"),
                   calls.get("later_answer_median_ms"), "later calls", "ms", 2,
                   f"within {limit}x of the later calls", ratio_at_most(limit)))
    # The same calls seen on the loopback interface (root only): SIPp's
    # INVITE -> the 200 back to it, and the program's own share (the proxy's
    # INVITE to it -> its 200), without SIPp's and kamailio's first call.
    if calls.get("program_first_answer_ms") is not None:
        out.append(Row("· the same on the wire", calls.get("wire_first_answer_ms"),
                       calls.get("wire_later_answer_median_ms"), "later calls", "ms", 2))
        out.append(Row("· the program's share (proxy's INVITE -> its 200)", calls.get("program_first_answer_ms"),
                       calls.get("program_later_answer_median_ms"), "later calls", "ms", 2))
    # A call after as long an idle spell again, with SIPp and kamailio warm:
    # what any call after a quiet spell pays, beside what the first one does.
    if calls.get("again_after_idle_answer_ms") is not None:
        out.append(Row("· a call after the same idle again: INVITE -> 200", calls.get("again_after_idle_answer_ms"),
                       calls.get("later_answer_median_ms"), "later calls", "ms", 2))
    # The same on an X server (Xvfb, the xcb platform), as a desktop runs it.
    x = report.get("idle_xcb")
    if x is not None:
        row("program idle on X (xcb): CPU", x.get("cpu_percent"), "%", 3, "idle_cpu_percent", "< {} % of a core", True)
        row("program idle on X (xcb): wake-ups", x.get("wakeups_per_second"), "/s", 2, "idle_wakeups_per_second",
            "< {} per second", True)
        row("program idle on X (xcb): RSS", x.get("rss_mb"), "MB", 1, "idle_rss_mb", "<= {} MB", False)
    # Another desktop phone (twinkle, Qt 5) idle on the same X server, for
    # the memory comparison: without GL and with the software GL Qt gives it.
    for key, how in (("twinkle_idle_xcb", "no GL"), ("twinkle_idle_xcb_gl", "software GL")):
        t = report.get(key)
        if x is not None and t is not None:
            for label, figure, unit, decimals in (("CPU", "cpu_percent", "%", 3),
                                                  ("wake-ups", "wakeups_per_second", "/s", 2),
                                                  ("RSS", "rss_mb", "MB", 1)):
                out.append(Row(f"  program idle on X beside twinkle ({how}): {label}", x.get(figure), t.get(figure),
                               "twinkle", unit, decimals))
    return out


def program_history_rows(folder):
    """A call to the program with a full call history against one with an
    empty history (bench_program), and the program's memory with each."""
    report = load(folder, "bench_program.json") or {}
    history = report.get("history")
    if history is None:
        return []
    limit = report.get("goals", {}).get("history_call_ratio", 1.2)
    empty, full = history.get("empty", {}), history.get("full", {})
    kept = f"{full.get('rows', '?')} calls kept"
    return [
        Row(f"program, a call with {kept}: CPU", full.get("cpu_ms_per_call"), empty.get("cpu_ms_per_call"),
            "empty history", "ms", 2, f"within {limit}x of an empty history", ratio_at_most(limit)),
        Row(f"program, a call with {kept}: INVITE -> 200, median", full.get("answer_median_ms"),
            empty.get("answer_median_ms"), "empty history", "ms", 2, f"within {limit}x of an empty history",
            ratio_at_most(limit)),
        Row(f"· program idle with {kept}: RSS", full.get("rss_before_mb"), empty.get("rss_before_mb"),
            "empty history", "MB", 1),
        Row(f"· program start -> phone window shown with {kept}", full.get("window_shown_ms"),
            empty.get("window_shown_ms"), "empty history", "ms", 0),
    ]


def program_thread_rows(folder, shown=4):
    """Where the idle program's CPU and wake-ups go: its busiest threads
    (bench_program), for the record; the goals are the whole program's."""
    idle = (load(folder, "bench_program.json") or {}).get("idle", {})
    out = []
    for rank, t in enumerate(idle.get("busiest_threads", [])[:shown], 1):
        # Labelled by rank, not by thread id, so that the runs' rows line up.
        out.append(Row(f"  idle's busiest thread {rank}",
                       text="{} ({}): {:.3f} % {:.2f}/s".format(t.get("name"), t.get("tid"), t.get("cpu_percent", 0),
                                                               t.get("wakeups_per_second", 0))))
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
    out = [Row("mouth-to-ear, qxphone <-> qxphone", q.get("mouth_to_ear_ms"), None, "", "ms", 1,
               f"< {goals['mouth_to_ear_ms']} ms", below(goals["mouth_to_ear_ms"]))]
    # baresip's ear in the benchmark is its decoder's output.
    out.append(Row("mouth to the callee's decoder", q.get("mouth_to_decoder_ms"), b.get("mouth_to_decoder_ms"),
                   "baresip", "ms", 1, "<= baresip's", ratio_at_most(1)))
    out.append(Row("mouth to wire", q.get("mouth_to_wire_ms"), None, "", "ms", 1,
                   f"<= {goals['mouth_to_wire_ms']} ms", at_most(goals["mouth_to_wire_ms"])))
    of = calls_text(report)
    for label, key, harness, unit in (
            ("one call: caller's CPU" + of, "call_cpu_percent", "caller_harness_cpu_percent", "%"),
            ("one call: caller's wake-ups" + of, "call_wakeups_per_second", "caller_harness_wakeups_per_second",
             "/s")):
        out.append(Row(label, minus(q.get(key), q.get(harness)), minus(b.get(key), b.get(harness)), "baresip", unit,
                       2, "<= baresip's", ratio_at_most(1)))
        out.append(Row("  as run", q.get(key), b.get(key), "baresip", unit, 2))
        out.extend(as_before_rows("  one call: caller's", "caller", "call", q, b, "baresip", unit == "%"))
    out.append(Row("  an empty wake-up of baresip's source thread, measured beside one call", None,
                   b.get("empty_wakeup_us"), "baresip", "us", 1))
    return out


def as_before_rows(label, end, figure, ours, peer, peer_name, cpu):
    """One call's figures at one end as they were taken before, for the
    record: the CPU less a test source's pacing in proportion to its
    wake-ups; all switches less those wake-ups, with the forced ones apart.
    end: "caller" or "callee"; figure: the prefix of the end's figures
    ("call" for the caller, as bench_mouth_ear names them)."""
    def before(d, what):
        # A run from before wrote only the figure and what it took off.
        figure_key, taken = (("cpu_percent", "harness_cpu_percent") if what == "cpu_percent" else
                             ("wakeups_per_second", "harness_wakeups_per_second"))
        kept = f"{end}_{what}_as_before"
        if kept in d:
            return d[kept]
        return minus(d.get(f"{figure}_{figure_key}"), d.get(f"{end}_{taken}"))
    if cpu:
        return [Row(f"{label} CPU less the pacing in proportion (as before)", before(ours, "cpu_percent"),
                    before(peer, "cpu_percent"), peer_name, "%", 2)]
    return [Row(f"{label} forced switches", ours.get(f"{figure}_forced_switches_per_second"),
                peer.get(f"{figure}_forced_switches_per_second"), peer_name, "/s", 2),
            Row(f"{label} all switches less the pacing (the wake-ups as counted before)",
                before(ours, "switches_per_second"), before(peer, "switches_per_second"), peer_name, "/s", 2)]


def mouth_ear_server_rows(folder):
    """qxphone -> qxphone on a sound server (bench_mouth_ear --audio-server
    NAME, as bench_mouth_ear_NAME.json) beside the virtual card in the same
    run: the whole figure, then the two ends where the server holds the
    sound (to the caller's first hand-over, from the callee's last), and
    the server's own devices' latencies. Only where the run has such a
    file."""
    card = get(load(folder, "bench_mouth_ear.json") or {}, "phones", "qxphone") or {}
    out = []
    for server in SOUND_SERVERS:
        report = load(folder, f"bench_mouth_ear_{server}.json")
        q = get(report, "phones", "qxphone")
        if q is None:
            continue
        goal = get(report, "goals", "mouth_to_ear_ms") or 100
        name = f"  qxphone on {server}"
        out.append(Row(f"{name}: mouth-to-ear", q.get("mouth_to_ear_ms"), card.get("mouth_to_ear_ms"),
                       "virtual card", "ms", 1, f"< {goal} ms", below(goal)))
        out.extend(per_call_row(q, card, "ear_per_call_ms", "ms", 1, "virtual card", f"{name}: each call's own"))
        out.append(Row(f"{name}: microphone to the caller's device queue", get(q, "budget", "device-queued"),
                       get(card, "budget", "device-queued"), "virtual card", "ms", 1))
        out.append(Row(f"{name}: the callee's device write to the ear", get(q, "budget", "speaker"),
                       get(card, "budget", "speaker"), "virtual card", "ms", 1))
        out.append(Row(f"{name}: mouth to wire", q.get("mouth_to_wire_ms"), card.get("mouth_to_wire_ms"),
                       "virtual card", "ms", 1))
        # The mouth's sink hands a burst to the microphone up to its own
        # latency before it plays it out: the figure may be low by that.
        out.append(Row(f"{name}: the mouth sink's latency (the figure may be low by it)",
                       get(report, "server", "mouth_sink_latency_ms"), None, "", "ms", 1))
        out.append(Row(f"{name}: the ear sink's latency", get(report, "server", "ear_sink_latency_ms"), None, "",
                       "ms", 1))
    return out


def program_call_rows(folder):
    """The quorix program in a call (bench_mouth_ear.json): its ear beside
    qxphone's, and one call's CPU and wake-ups, the program as callee beside
    baresip's callee in the same run."""
    report = load(folder, "bench_mouth_ear.json") or {}
    phones = report.get("phones", {})
    q, p, b = phones.get("qxphone", {}), phones.get("program", {}), phones.get("baresip", {})
    of = calls_text(report)
    out = [Row("mouth-to-ear into the program's ear", p.get("mouth_to_ear_ms"), q.get("mouth_to_ear_ms"), "qxphone",
               "ms", 1, "<= qxphone's", ratio_at_most(1))]
    out.extend(per_call_row(p, q, "ear_per_call_ms", "ms", 1, "qxphone"))
    # Where the two ears part: a received packet's wait for the callee's
    # next round, set by where its sound card started against the packets.
    out.append(Row("  budget: stream-in (wait for the callee's round)", get(p, "budget", "stream-in"),
                   get(q, "budget", "stream-in"), "qxphone", "ms", 1))
    for label, key, harness, unit in (
            ("one call in the program: CPU" + of, "callee_cpu_percent", "callee_harness_cpu_percent", "%"),
            ("one call in the program: wake-ups" + of, "callee_wakeups_per_second",
             "callee_harness_wakeups_per_second", "/s")):
        out.append(Row(label, minus(p.get(key), p.get(harness)), minus(b.get(key), b.get(harness)), "baresip", unit,
                       2, "<= baresip's callee", ratio_at_most(1)))
        out.append(Row("  as run", p.get(key), b.get(key), "baresip", unit, 2))
        if key == "callee_cpu_percent":
            out.extend(per_call_row(p, b, "callee_cpu_per_call", "%", 2, "baresip"))
        out.extend(as_before_rows("  one call in the program:", "callee", "callee", p, b, "baresip", unit == "%"))
    # What the window adds: the program as callee beside qxphone as callee
    # (the same libraries, no window), for the record.
    for label, key, harness, unit in (
            ("  the program's window: callee CPU beside qxphone's", "callee_cpu_percent",
             "callee_harness_cpu_percent", "%"),
            ("  the program's window: callee wake-ups beside qxphone's", "callee_wakeups_per_second",
             "callee_harness_wakeups_per_second", "/s")):
        out.append(Row(label, minus(p.get(key), p.get(harness)), minus(q.get(key), q.get(harness)), "qxphone", unit, 2))
    return out


def per_call_row(ours, peer, key, unit, decimals, peer_name, label="  each call's own"):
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
    return [Row(label, text=f"{a or '-'}   {peer_name} {c or '-'}")]


# ---- Several runs ----

def run_folders(args):
    """The runs the arguments stand for: each folder, or its run-N folders."""
    folders = []
    for arg in args:
        subs = sorted((d for d in os.listdir(arg) if d.startswith("run-") and os.path.isdir(os.path.join(arg, d))),
                      key=lambda d: int(d[4:]) if d[4:].isdigit() else 0) if os.path.isdir(arg) else []
        folders.extend(os.path.join(arg, d) for d in subs) if subs else folders.append(arg)
    return folders


def median_and_spread(values, decimals, unit=""):
    values = [v for v in values if v is not None]
    if not values:
        return None, "-"
    m = statistics.median(values)
    text = f"{m:.{decimals}f}"
    if len(values) > 1:
        text += f" ({min(values):.{decimals}f}-{max(values):.{decimals}f})"
    return m, (text + (" " + unit if unit else "")).strip()


def keyed(run_rows):
    """A run's rows by label (a label seen again counts on: "  as run" #2),
    so that the same figure of every run is compared even where one run
    has a row more than another."""
    seen, out = {}, {}
    for row in run_rows:
        n = seen.get(row.label, 0)
        seen[row.label] = n + 1
        out[(row.label, n)] = row
    return out


def table(runs):
    """Rows of text: each figure's median over the runs, its spread, the
    ratio's median and spread, and the verdict on the medians."""
    per_run = [keyed(rows(f)) for f in runs]
    order = []
    for run in per_run:
        order.extend(k for k in run if k not in order)
    lines = []
    for key in order:
        same = [run[key] for run in per_run if key in run]
        first = same[0]
        if first.text is not None or any(r.text is not None for r in same):
            text = next((r.text for r in same if r.text), "-")
            lines.append((first.label, text, "", "", first.goal, ""))
            continue
        ours, ours_text = median_and_spread([r.ours for r in same], first.decimals, first.unit)
        peer, peer_text = median_and_spread([r.peer for r in same], first.decimals, first.unit)
        r, r_text = median_and_spread([r.ratio() for r in same], 2)
        met = first.check(ours, peer, r) if first.check else None
        peer_col = "-" if peer is None and not first.peer_name else f"{first.peer_name} {peer_text}".strip()
        lines.append((first.label, ours_text, peer_col, r_text, first.goal,
                      "-" if met is None else ("met" if met else "NOT met")))
    return lines


def machine_text(runs):
    """What dev.sh noted of the machine for each run."""
    out = []
    for folder in runs:
        m = load(folder, "machine.json")
        if not m:
            continue
        out.append("  {}: {}, {} cores online, {}; pinned to CPUs {}; load (1/5/15 min) {} at the start, {} at the "
                   "end".format(os.path.basename(folder.rstrip("/")), m.get("cpu", "?"), m.get("cores", "?"),
                                m.get("vector_flags", "?"), m.get("affinity", "?"), m.get("load_start", "?"),
                                m.get("load_end", "?")))
    return out


def setups_text(runs):
    """What each phone ran with (from the first run that says)."""
    for folder in runs:
        phones = get(load(folder, "bench_calls.json") or {}, "phones") or {}
        lines = [f"  {name}: {p['ran_with']}" for name, p in sorted(phones.items()) if p.get("ran_with")]
        for server in SOUND_SERVERS:
            on_server = get(load(folder, f"bench_calls_{server}.json") or {}, "phones") or {}
            for name, p in sorted(on_server.items()):
                if p.get("ran_with"):
                    lines.append(f"  {name} on {server}: {p['ran_with']}")
                if p.get("note"):
                    lines.append(f"    ({p['note']})")
        if lines:
            return lines
    return []


def markdown(lines, header):
    """The table as Markdown, one row per figure, for docs/benchmarks.md."""
    def cell(x):
        return str(x).replace("|", "\\|").strip() or " "

    def label(x):
        # Markdown drops a cell's leading spaces: a row for the record
        # keeps its mark.
        return "· " + cell(x) if str(x).startswith(" ") else cell(x)
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out.extend("| " + " | ".join([label(row[0])] + [cell(x) for x in row[1:]]) + " |" for row in lines)
    return out


def main():
    args = sys.argv[1:]
    as_markdown = "--markdown" in args
    args = [a for a in args if a != "--markdown"]
    if not args:
        print("usage: summary.py [--markdown] RESULTS_FOLDER [RESULTS_FOLDER ...]", file=sys.stderr)
        return 2
    runs = run_folders(args)
    lines = table(runs)
    header = ("figure", "quorix", "peer", "ratio", "goal", "met")
    what = f"the median of {len(runs)} runs, lowest-highest in brackets" if len(runs) > 1 else "one run"
    print(f"\nSummary ({what}; ratio: ours / peer's; below 1 means ours is faster or smaller)")
    if as_markdown:
        print("\n".join(markdown(lines, header)))
    else:
        widths = [max(len(str(x[i])) for x in [header] + lines) for i in range(len(header))]
        for row in [header] + lines:
            print("  ".join(str(x).ljust(w) for x, w in zip(row, widths)).rstrip())
    machine = machine_text(runs)
    if machine:
        print("\nMachine:")
        print("\n".join(machine))
    setups = setups_text(runs)
    if setups:
        print("\nPeers' set-ups (bench_calls; bench_mouth_ear's baresips play and dump WAV files with aufile and "
              "sndfile, their aufile threads' wake-ups beyond one a packet taken off at what an empty wake-up of "
              "that loop was measured to cost beside the call):")
        print("\n".join(setups))
    return 0


if __name__ == "__main__":
    sys.exit(main())
