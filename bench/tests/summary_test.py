#!/usr/bin/env python3
"""The benchmark summary read from small results folders of three runs."""
import io
import json
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import summary  # noqa: E402


def gbench(**cpu_us):
    """A google-benchmark report: name -> CPU time in us, or (time, counters)."""
    out = []
    for name, value in cpu_us.items():
        time, counters = value if isinstance(value, tuple) else (value, {})
        out.append(dict({"name": name, "run_name": name, "run_type": "iteration", "cpu_time": time,
                         "time_unit": "us"}, **counters))
    return {"benchmarks": out}


class SummaryOfRuns(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, run, name, data):
        folder = os.path.join(self.root, f"run-{run}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w") as f:
            json.dump(data, f)

    def rows(self):
        return {line[0]: line for line in summary.table(summary.run_folders([self.root]))}

    def test_each_figure_is_the_median_with_its_spread_and_the_goal_judged_on_the_median(self):
        # (ours, speexdsp) per run: ratios 1.9, 2.5, 1.8.
        for run, (ours, theirs) in enumerate([(190, 100), (250, 100), (180, 100)], 1):
            self.write(run, "bench_audio.json", gbench(BM_EchoCancellerPacket=ours, BM_SpeexEchoPacket=theirs))
        label, ours, peer, ratio, goal, met = self.rows()["echo canceller, per 20 ms packet (widest)"]
        self.assertEqual(ours, "190.00 (180.00-250.00) us")
        self.assertEqual(peer, "speexdsp 100.00 (100.00-100.00) us")
        self.assertEqual(ratio, "1.90 (1.80-2.50)")
        self.assertEqual(met, "met")

    def test_runs_with_a_row_more_or_less_still_compare_the_same_figure(self):
        # The idle program's busiest threads differ in number from run to
        # run; the rows after them are still each run's own figure.
        for run, (threads, ear) in enumerate([(4, 40.0), (1, 50.0), (3, 60.0)], 1):
            busiest = [{"tid": 100 + t, "name": f"t{t}", "cpu_percent": 0.01, "wakeups_per_second": 1.0}
                       for t in range(threads)]
            self.write(run, "bench_program.json", {"idle": {"cpu_percent": 0.1, "busiest_threads": busiest}})
            self.write(run, "bench_mouth_ear.json", {"phones": {"qxphone": {"mouth_to_ear_ms": ear}}})
        rows = self.rows()
        self.assertEqual(rows["mouth-to-ear, qxphone <-> qxphone"][1], "50.0 (40.0-60.0) ms")
        self.assertEqual(rows["program idle, registered: CPU"][1], "0.100 (0.100-0.100) %")
        self.assertIn("  idle's busiest thread 4", rows)

    def test_messages_waiting_stand_beside_the_idle_spell_without_them(self):
        # (idle CPU, wake-ups; with messages waiting) per run; a run without
        # the spell leaves it out of that run's figures.
        for run, (cpu, wakeups, waiting) in enumerate([(0.020, 1.2, (0.030, 1.5)), (0.010, 1.0, None),
                                                       (0.015, 1.4, (0.060, 2.4))], 1):
            report = {"idle": {"cpu_percent": cpu, "wakeups_per_second": wakeups}}
            if waiting is not None:
                report["idle_messages_waiting"] = {"cpu_percent": waiting[0], "wakeups_per_second": waiting[1]}
            self.write(run, "bench_program.json", report)
        rows = self.rows()
        cpu = rows["program idle, 2 voice messages waiting: CPU"]
        self.assertEqual(cpu[1:4], ("0.045 (0.030-0.060) %", "without 0.018 (0.015-0.020) %", "2.75 (1.50-4.00)"))
        self.assertEqual(cpu[5], "met")
        wakeups = rows["program idle, 2 voice messages waiting: wake-ups"]
        self.assertEqual(wakeups[1], "1.95 (1.50-2.40) /s")
        self.assertEqual(wakeups[5], "NOT met")

    def test_the_first_call_is_judged_and_a_call_after_the_same_idle_again_stands_beside_it(self):
        # (first, later median, again after idle) per run; a run without the
        # later idle leaves only its row out.
        for run, (first, later, again) in enumerate([(2.0, 1.0, 1.5), (1.2, 1.0, None), (1.4, 1.0, 2.5)], 1):
            calls = {"first_answer_ms": first, "later_answer_median_ms": later}
            if again is not None:
                calls["again_after_idle_answer_ms"] = again
            self.write(run, "bench_program.json", {"calls": calls})
        rows = self.rows()
        first = rows["program's first call after start: INVITE -> 200"]
        self.assertEqual(first[1], "1.40 (1.20-2.00) ms")
        self.assertEqual(first[3], "1.40 (1.20-2.00)")
        self.assertEqual(first[5], "met")
        again = rows["· a call after the same idle again: INVITE -> 200"]
        self.assertEqual(again[1], "2.00 (1.50-2.50) ms")
        self.assertEqual(again[2], "later calls 1.00 (1.00-1.00) ms")

    def test_g7221_is_compared_on_the_frames_siren_decodes(self):
        # Siren refuses most frames early, so its average over all frames
        # looks cheap; the goal is judged on the frames it takes.
        for run in (1, 2, 3):
            self.write(run, "bench_g7221.json", gbench(**{
                "BM_OursG7221Decode/24000": 10.0, "BM_FfmpegSirenDecode/24000": (5.0, {"refused": 0.73}),
                "BM_OursG7221DecodeSirenSet/24000": 10.0, "BM_FfmpegSirenDecodeSirenSet/24000": 20.0}))
        rows = self.rows()
        fair = rows["G.722.1 24k decode, per frame siren takes"]
        self.assertEqual((fair[3], fair[5]), ("0.50 (0.50-0.50)", "met"))
        self.assertEqual(rows["  G.722.1 24k decode over all frames"][3], "2.00 (2.00-2.00)")
        self.assertEqual(rows["  G.722.1 24k: frames siren refuses"][1], "73 (73-73) %")

    def test_peers_harness_costs_are_taken_off_and_a_sound_server_shows_only_where_measured(self):
        for run in (1, 2, 3):
            held = [{"calls": 99, "cpu_percent": 30.0}]
            self.write(run, "bench_calls.json", {"phones": {
                "quorix": {"held": held, "rss_per_call_mb": 0.1, "ran_with": "qxphone"},
                "baresip": {"held": [{"calls": 99, "cpu_percent": 50.0, "harness_cpu_percent": 10.0}],
                            "rss_per_call_mb": 1.9, "harness_rss_per_call_mb": 1.3, "ran_with": "baresip, aufile"}}})
        rows = self.rows()
        self.assertEqual(rows["CPU at 99 held calls (baresip less its source's pacing)"][3], "0.75 (0.75-0.75)")
        self.assertEqual(rows["RSS per held call (baresip less its copy of the file)"][2],
                         "baresip 0.600 (0.600-0.600) MB")
        self.assertFalse(any("pulseaudio" in label for label in rows))

        self.write(2, "bench_calls_pulseaudio.json", {"phones": {"quorix": {"held": [{"calls": 99,
                                                                                        "cpu_percent": 45.0}]}}})
        rows = self.rows()
        self.assertEqual(rows["  qxphone on pulseaudio: 99 held calls: CPU"][1:4],
                         ("45.0 %", "virtual card 30.0 %", "1.50"))

    def test_the_pacing_measured_is_taken_off_and_the_proportional_estimate_stays_for_the_record(self):
        # baresip's source threads: 10 % in proportion to their wake-ups,
        # 4 % at the measured cost of an empty wake-up.
        for run in (1, 2, 3):
            self.write(run, "bench_calls.json", {"phones": {
                "quorix": {"held": [{"calls": 99, "cpu_percent": 30.0}]},
                "baresip": {"held": [{"calls": 99, "cpu_percent": 50.0, "harness_cpu_percent": 4.0,
                                      "proportional_harness_cpu_percent": 10.0, "empty_wakeup_us": 2.5}]}}})
            self.write(run, "bench_mouth_ear.json", {"calls": 5, "phones": {
                "qxphone": {"call_cpu_percent": 1.0, "call_wakeups_per_second": 50.0,
                            "caller_harness_cpu_percent": 0.0, "caller_harness_wakeups_per_second": 0.0,
                            "caller_cpu_percent_as_before": 1.0},
                "program": {"callee_cpu_percent": 1.2, "callee_harness_cpu_percent": 0.0,
                            "callee_cpu_percent_as_before": 1.2},
                "baresip": {"call_cpu_percent": 2.0, "call_wakeups_per_second": 250.0,
                            "caller_harness_cpu_percent": 0.4, "caller_harness_wakeups_per_second": 195.0,
                            "caller_cpu_percent_as_before": 0.9,
                            "callee_cpu_percent": 2.1, "callee_harness_cpu_percent": 0.5,
                            "callee_cpu_percent_as_before": 0.8, "empty_wakeup_us": 20.0}}})
        rows = self.rows()
        held = rows["CPU at 99 held calls (baresip less its source's pacing)"]
        self.assertEqual(held[2:4], ("baresip 46.00 (46.00-46.00) %", "0.65 (0.65-0.65)"))
        self.assertEqual(rows["  less the pacing in proportion (as before)"][2:4],
                         ("baresip 40.00 (40.00-40.00) %", "0.75 (0.75-0.75)"))
        self.assertEqual(rows["  an empty wake-up of baresip's source thread, measured beside its held calls"][2],
                         "baresip 2.5 (2.5-2.5) us")
        self.assertEqual(rows["  an empty wake-up of baresip's source thread, measured beside one call"][2],
                         "baresip 20.0 (20.0-20.0) us")
        caller = rows["one call: caller's CPU (median of 5 calls)"]
        self.assertEqual(caller[2:4], ("baresip 1.60 (1.60-1.60) %", "0.62 (0.62-0.62)"))
        self.assertEqual(rows["  one call: caller's CPU less the pacing in proportion (as before)"][3],
                         "1.11 (1.11-1.11)")
        self.assertEqual(rows["one call in the program: CPU (median of 5 calls)"][3], "0.75 (0.75-0.75)")
        self.assertEqual(rows["  one call in the program: CPU less the pacing in proportion (as before)"][3],
                         "1.50 (1.50-1.50)")

        # A run from before the measurement took the pacing off in
        # proportion under the same keys: its record rows are that figure.
        self.write(1, "bench_mouth_ear.json", {"phones": {"baresip": {
            "call_cpu_percent": 2.0, "caller_harness_cpu_percent": 1.0,
            "call_wakeups_per_second": 300.0, "caller_harness_wakeups_per_second": 200.0}}})
        old = {k[0]: r for k, r in summary.keyed(summary.rows(f"{self.root}/run-1")).items()}
        self.assertEqual(old["  one call: caller's CPU less the pacing in proportion (as before)"].peer, 1.0)
        self.assertEqual(
            old["  one call: caller's all switches less the pacing (the wake-ups as counted before)"].peer, 100.0)

    def test_wakeups_are_voluntary_switches_with_the_forced_ones_and_the_sum_beside_them(self):
        for run, forced in enumerate([40.0, 50.0, 60.0], 1):
            idle = {"cpu_percent": 0.01, "wakeups_per_second": 0.4, "forced_switches_per_second": 0.1,
                    "switches_per_second": 0.5}
            self.write(run, "bench_calls.json", {"phones": {
                "quorix": {"idle": idle, "held": [{"calls": 1, "wakeups_per_second": 55.0,
                                                    "forced_switches_per_second": 2.0, "switches_per_second": 57.0}]},
                "baresip": {"idle": dict(idle, wakeups_per_second=0.05, switches_per_second=0.15)}}})
            # On a sound server the server's threads preempt the phone.
            self.write(run, "bench_calls_pulseaudio.json", {"phones": {"quorix": {"held": [
                {"calls": 1, "wakeups_per_second": 100.0, "forced_switches_per_second": forced,
                 "switches_per_second": 100.0 + forced}]}}})
            self.write(run, "bench_mouth_ear.json", {"phones": {
                "qxphone": {"call_wakeups_per_second": 55.0, "call_forced_switches_per_second": 1.5,
                            "call_switches_per_second": 56.5, "caller_switches_per_second_as_before": 56.5},
                "baresip": {"call_wakeups_per_second": 245.0, "call_forced_switches_per_second": 3.0,
                            "caller_harness_wakeups_per_second": 195.0,
                            "caller_switches_per_second_as_before": 53.0}}})
        rows = self.rows()
        self.assertEqual(rows["idle registered account: wake-ups"][1:3],
                         ("0.400 (0.400-0.400) /s", "baresip 0.050 (0.050-0.050) /s"))
        self.assertEqual(rows["  idle registered account: forced switches"][1], "0.100 (0.100-0.100) /s")
        self.assertEqual(rows["  idle registered account: all switches (the wake-ups as counted before)"][2],
                         "baresip 0.150 (0.150-0.150) /s")
        self.assertEqual(rows["  qxphone on pulseaudio: 1 held call: wake-ups"][1:3],
                         ("100 (100-100) /s", "virtual card 55 (55-55) /s"))
        self.assertEqual(rows["  qxphone on pulseaudio: 1 held call: forced switches"][1:4],
                         ("50 (40-60) /s", "virtual card 2 (2-2) /s", "25.00 (20.00-30.00)"))
        self.assertEqual(rows["  qxphone on pulseaudio: 1 held call: all switches (the wake-ups as counted before)"][1],
                         "150 (140-160) /s")
        caller = rows["one call: caller's wake-ups"]
        self.assertEqual((caller[1], caller[2], caller[5]), ("55.00 (55.00-55.00) /s", "baresip 50.00 (50.00-50.00) /s",
                                                             "NOT met"))
        self.assertEqual(rows["  one call: caller's forced switches"][1:3],
                         ("1.50 (1.50-1.50) /s", "baresip 3.00 (3.00-3.00) /s"))
        self.assertEqual(
            rows["  one call: caller's all switches less the pacing (the wake-ups as counted before)"][3],
            "1.07 (1.07-1.07)")

        # A run from before the split counted the sum as its wake-ups: the
        # record row holds it, and it has no forced switches.
        self.write(1, "bench_calls.json", {"phones": {"quorix": {"idle": {"wakeups_per_second": 0.7}}}})
        old = {k[0]: r for k, r in summary.keyed(summary.rows(f"{self.root}/run-1")).items()}
        self.assertEqual(old["  idle registered account: all switches (the wake-ups as counted before)"].ours, 0.7)
        self.assertIsNone(old["  idle registered account: forced switches"].ours)

    def test_baresip_on_a_sound_server_stands_beside_qxphone_on_it_over_the_counts_both_held(self):
        # baresip could not hold 99 calls on the server: its side shows "-",
        # and memory per call is taken between 1 and 30 calls for both.
        card = {"phones": {"quorix": {"held": [{"calls": 99, "cpu_percent": 30.0}]}}}
        for run, cpu30 in enumerate([20.0, 10.0, 15.0], 1):
            self.write(run, "bench_calls.json", card)
            self.write(run, "bench_calls_pulseaudio.json", {"phones": {
                "quorix": {"idle": {"cpu_percent": 0.03, "wakeups_per_second": 0.4},
                           "held": [{"calls": 1, "cpu_percent": 2.0, "wakeups_per_second": 100, "rss_mb": 50.0},
                                    {"calls": 30, "cpu_percent": cpu30, "wakeups_per_second": 900, "rss_mb": 53.0},
                                    {"calls": 99, "cpu_percent": 40.0, "wakeups_per_second": 2000, "rss_mb": 60.0}],
                           "ran_with": "qxphone on PulseAudio"},
                "baresip": {"idle": {"cpu_percent": 0.02, "wakeups_per_second": 0.3},
                            "held": [{"calls": 1, "cpu_percent": 4.0, "wakeups_per_second": 500, "rss_mb": 11.0},
                                     {"calls": 30, "cpu_percent": 50.0, "wakeups_per_second": 15000,
                                      "rss_mb": 40.0}],
                            "note": "99 held calls: 32 of 99 calls established",
                            "ran_with": "baresip through ALSA's pulse plug-in"}}})
        rows = self.rows()
        name = "  on pulseaudio, qxphone beside baresip"
        self.assertEqual(rows[f"{name}: 30 held calls: CPU"][1:4],
                         ("15.00 (10.00-20.00) %", "baresip 50.00 (50.00-50.00) %", "0.30 (0.20-0.40)"))
        self.assertEqual(rows[f"{name}: 1 held call: wake-ups"][3], "0.20 (0.20-0.20)")
        self.assertEqual(rows[f"{name}: 99 held calls: CPU"][1:4], ("40.00 (40.00-40.00) %", "baresip -", "-"))
        self.assertEqual(rows[f"{name}: RSS per held call (1 to 30 calls)"][1:3],
                         ("0.103 (0.103-0.103) MB", "baresip 1.000 (1.000-1.000) MB"))
        self.assertEqual(rows[f"{name}: idle CPU"][3], "1.50 (1.50-1.50)")
        # qxphone on the server against the virtual card is still there.
        self.assertEqual(rows["  qxphone on pulseaudio: 99 held calls: CPU"][1:3], ("40.0 (40.0-40.0) %", "virtual card 30.0 (30.0-30.0) %"))
        setups = summary.setups_text(summary.run_folders([self.root]))
        self.assertIn("  baresip on pulseaudio: baresip through ALSA's pulse plug-in", setups)
        self.assertIn("    (99 held calls: 32 of 99 calls established)", setups)

        # A server run of qxphone alone shows no baresip rows, nor one whose
        # baresip entry is empty (as bench_calls wrote before baresip ran there).
        for alone in ({"quorix": {"held": [{"calls": 99, "cpu_percent": 45.0}]}},
                      {"quorix": {"held": [{"calls": 99, "cpu_percent": 45.0}]},
                       "baresip": {"note": "", "ran_with": "", "held": []}}):
            self.write(1, "bench_calls_pulseaudio.json", {"phones": alone})
            self.assertNotIn(f"{name}: idle CPU", {k for k, _ in summary.keyed(summary.rows(f"{self.root}/run-1"))})

    def test_the_back_end_on_a_sound_server_is_held_to_the_phone_through_alsas_plug_in(self):
        # Run 3 took more through its own back end at 99 calls than the
        # plug-in: the median still judges; idle is held to the idle goals.
        for run, cpu99 in enumerate([8.0, 9.0, 12.0], 1):
            self.write(run, "bench_calls_pulseaudio.json", {"goals": {"idle_cpu_percent": 0.1}, "phones": {
                "quorix": {"idle": {"cpu_percent": 0.002, "wakeups_per_second": 0.2},
                           "held": [{"calls": 1, "cpu_percent": 0.9, "wakeups_per_second": 53.0},
                                    {"calls": 99, "cpu_percent": cpu99, "wakeups_per_second": 50.0}]},
                "quorix-alsa": {"idle": {"cpu_percent": 0.001, "wakeups_per_second": 0.2},
                                "held": [{"calls": 1, "cpu_percent": 1.6, "wakeups_per_second": 580.0},
                                         {"calls": 99, "cpu_percent": 10.0, "wakeups_per_second": 600.0}],
                                "ran_with": "qxphone on ALSA's default device"}}})
        rows = self.rows()
        name = "qxphone's back end on pulseaudio"
        self.assertEqual(rows[f"{name}: 1 held call: CPU"][1:],
                         ("0.90 (0.90-0.90) %", "through ALSA's plug-in 1.60 (1.60-1.60) %", "0.56 (0.56-0.56)",
                          "<= through ALSA's plug-in", "met"))
        self.assertEqual(rows[f"{name}: 99 held calls: CPU"][3:], ("0.90 (0.80-1.20)", "<= through ALSA's plug-in",
                                                                   "met"))
        self.assertEqual(rows[f"{name}: 1 held call: wake-ups"][5], "met")
        self.assertEqual(rows[f"{name}: idle CPU"][4:], ("< 0.1 % of a core", "met"))
        self.assertNotIn("qxphone's back end on pipewire: idle CPU", rows)

        # More through the back end than through the plug-in is not met.
        for run in (1, 2, 3):
            self.write(run, "bench_calls_pulseaudio.json", {"phones": {
                "quorix": {"held": [{"calls": 1, "cpu_percent": 2.0}]},
                "quorix-alsa": {"held": [{"calls": 1, "cpu_percent": 1.6}]}}})
        self.assertEqual(self.rows()[f"{name}: 1 held call: CPU"][5], "NOT met")

    def test_the_program_on_a_sound_server_stands_beside_baresip_there(self):
        for run, cpu in enumerate([1.5, 2.0, 2.5], 1):
            self.write(run, "bench_calls.json", {"phones": {"quorix": {"held": [{"calls": 1, "cpu_percent": 1.0}]}}})
            held = {"calls": 1, "cpu_percent": cpu, "wakeups_per_second": 100.0,
                    "forced_switches_per_second": 40.0, "switches_per_second": 140.0}
            self.write(run, "bench_calls_pipewire.json", {"phones": {
                "quorix": {"held": [dict(held, cpu_percent=1.8)]},
                "program": {"held": [held], "ran_with": "the quorix program on PipeWire"},
                "baresip": {"held": [{"calls": 1, "cpu_percent": 2.0, "wakeups_per_second": 500.0}]}}})
        rows = self.rows()
        name = "  on pipewire, the program beside baresip"
        self.assertEqual(rows[f"{name}: 1 held call: CPU"][1:4],
                         ("2.00 (1.50-2.50) %", "baresip 2.00 (2.00-2.00) %", "1.00 (0.75-1.25)"))
        self.assertEqual(rows[f"{name}: 1 held call: forced switches"][1], "40 (40-40) /s")
        self.assertEqual(rows["  on pipewire, qxphone beside baresip: 1 held call: CPU"][3], "0.90 (0.90-0.90)")
        self.assertIn("  program on pipewire: the quorix program on PipeWire",
                      summary.setups_text(summary.run_folders([self.root])))

    def test_mouth_to_ear_on_a_sound_server_stands_beside_the_virtual_card_of_its_own_run(self):
        # Run 2 has no PipeWire figures: its rows are the other runs' alone,
        # and no run's PulseAudio figure lands in a PipeWire row.
        for run, (card, pulse, pipewire) in enumerate([(45.0, 90.0, 70.0), (47.0, 110.0, None), (43.0, 100.0, 80.0)],
                                                      1):
            self.write(run, "bench_mouth_ear.json", {"phones": {"qxphone": {
                "mouth_to_ear_ms": card, "ear_per_call_ms": [card - 1, card + 1],
                "budget": {"device-queued": 20.0, "speaker": 1.0}}}})
            for server, ear in (("pulseaudio", pulse), ("pipewire", pipewire)):
                if ear is None:
                    continue
                self.write(run, f"bench_mouth_ear_{server}.json", {
                    "goals": {"mouth_to_ear_ms": 100}, "audio_server": server,
                    "server": {"mouth_sink_latency_ms": 5.0, "ear_sink_latency_ms": ear / 2},
                    "phones": {"qxphone": {"mouth_to_ear_ms": ear, "ear_per_call_ms": [ear - 2, ear + 2],
                                           "budget": {"device-queued": 25.0, "speaker": ear - 50}}}})
        rows = self.rows()
        pulse, pipewire = "  qxphone on pulseaudio", "  qxphone on pipewire"
        self.assertEqual(rows[f"{pulse}: mouth-to-ear"][1:],
                         ("100.0 (90.0-110.0) ms", "virtual card 45.0 (43.0-47.0) ms", "2.33 (2.00-2.34)", "< 100 ms",
                          "NOT met"))
        self.assertEqual(rows[f"{pipewire}: mouth-to-ear"][1:],
                         ("75.0 (70.0-80.0) ms", "virtual card 44.0 (43.0-45.0) ms", "1.71 (1.56-1.86)", "< 100 ms",
                          "met"))
        self.assertEqual(rows[f"{pipewire}: the callee's device write to the ear"][1:3],
                         ("25.0 (20.0-30.0) ms", "virtual card 1.0 (1.0-1.0) ms"))
        self.assertEqual(rows[f"{pulse}: microphone to the caller's device queue"][1:3],
                         ("25.0 (25.0-25.0) ms", "virtual card 20.0 (20.0-20.0) ms"))
        self.assertEqual(rows[f"{pipewire}: the ear sink's latency"][1], "37.5 (35.0-40.0) ms")
        self.assertEqual(rows[f"{pulse}: each call's own"][1], "88.0-92.0 ms   virtual card 44.0-46.0 ms")
        # A run without any server file has none of these rows.
        os.remove(os.path.join(self.root, "run-1", "bench_mouth_ear_pulseaudio.json"))
        os.remove(os.path.join(self.root, "run-1", "bench_mouth_ear_pipewire.json"))
        self.assertFalse(any(label.startswith("  qxphone on") and "ear" in label
                             for label, _ in summary.keyed(summary.rows(f"{self.root}/run-1"))))

    def test_markdown_has_one_row_per_figure_and_escapes_bars(self):
        for run in (1, 2, 3):
            self.write(run, "bench_audio.json", gbench(BM_EchoCancellerPacket=100, BM_SpeexEchoPacket=100))
            self.write(run, "machine.json", {"cpu": "Test CPU", "cores": 6, "vector_flags": "AVX2",
                                             "affinity": "4,5", "load_start": "1/2/3", "load_end": "4/5/6"})
        out = io.StringIO()
        sys.argv = ["summary.py", "--markdown", self.root]
        with redirect_stdout(out):
            self.assertEqual(summary.main(), 0)
        text = out.getvalue()
        table = [line for line in text.splitlines() if line.startswith("|")]
        self.assertEqual(len(table), 2 + len(summary.table(summary.run_folders([self.root]))))
        self.assertIn("| echo canceller, per 20 ms packet (widest) | 100.00 (100.00-100.00) us |", text)
        self.assertIn("run-3: Test CPU, 6 cores online, AVX2; pinned to CPUs 4,5", text)
        self.assertEqual(summary.markdown([("a|b", "", "", "", "", "")], ("x",) * 6)[2], "| a\\|b |   |   |   |   |   |")
        self.assertEqual(summary.markdown([("  as run", "1", "", "", "", "")], ("x",) * 6)[2],
                         "| · as run | 1 |   |   |   |   |")


if __name__ == "__main__":
    unittest.main()
