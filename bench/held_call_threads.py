#!/usr/bin/env python3
"""Where one held call's wake-ups come from: qxphone's threads and the sound server's.

Runs bench_calls --phone quorix --held 1 (no set-up calls unless asked, a
one-second idle) and, once the call has settled, reads /proc for a window:
each thread's voluntary and forced (nonvoluntary) switches a second, its
CPU (schedstat's run time) and its time waiting for a CPU. With --preempted,
perf's scheduler events on the given CPUs say which task took the CPU each
time the audio thread was switched out while it could still run; with
--syscalls, strace -f -c counts qxphone's system calls (it slows them: the
counts are the figure, not the times). Run it under taskset like the
benchmark; the server's threads are read only when --audio-server is given.

usage: held_call_threads.py --bench PATH [--audio-server pulseaudio|pipewire]
                            [--window N] [--setup-calls N] [--preempted CPUS] [--syscalls]
"""
import argparse
import collections
import os
import re
import subprocess
import tempfile
import time

SERVERS = ("pulseaudio", "pipewire", "pipewire-pulse", "wireplumber")
AUDIO_THREAD = "sd-audio"
SETTLE_SECONDS = 6  # the call's ramp and settling after "1 held calls"


def children(pid):
    """The child processes of pid, each with its name, read from /proc."""
    found = []
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            continue
        for kid in kids:
            try:
                with open("/proc/%d/comm" % kid) as f:
                    found.append((kid, f.read().strip()))
            except OSError:
                pass
    return found


def threads(pid):
    """Per thread: name, switches, run and wait time (ns)."""
    found = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                comm = f.read().strip()
            with open(base + "status") as f:
                status = f.read()
            with open(base + "schedstat") as f:
                run_ns, wait_ns, _ = map(int, f.read().split())
        except OSError:
            continue
        vol = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        forced = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        found[int(tid)] = dict(comm=comm, vol=vol, forced=forced, run=run_ns, wait=wait_ns)
    return found


def show(name, before, after, seconds):
    rows = []
    for tid, x in after.items():
        y = before.get(tid)
        if y:
            rows.append((x["comm"], tid, (x["vol"] - y["vol"]) / seconds, (x["forced"] - y["forced"]) / seconds,
                         (x["run"] - y["run"]) / seconds / 1e7, (x["wait"] - y["wait"]) / seconds / 1e6))
    rows.sort(key=lambda r: -(r[2] + r[3]))
    print("%s: voluntary %.1f/s, forced %.1f/s, CPU %.2f %%" %
          (name, sum(r[2] for r in rows), sum(r[3] for r in rows), sum(r[4] for r in rows)))
    for r in rows:
        if r[2] + r[3] + r[4] > 0.05:
            print("  %-16s %7d  voluntary %6.1f/s  forced %6.1f/s  CPU %6.3f %%  waiting for a CPU %5.2f ms/s" % r)


def preempted_by(cpus, seconds, folder):
    """Which tasks took the CPU from the audio thread while it could run."""
    data = os.path.join(folder, "sched.data")
    subprocess.run(["perf", "record", "-q", "-o", data, "-e", "sched:sched_switch", "-C", cpus, "--", "sleep",
                    str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = subprocess.run(["perf", "script", "-i", data, "-F", "trace"], capture_output=True, text=True).stdout
    takers = collections.Counter()
    for line in out.splitlines():
        if "prev_comm=%s " % AUDIO_THREAD in line and "prev_state=R" in line:
            takers[re.search(r"next_comm=(\S+)", line).group(1)] += 1
    print("the audio thread's CPU taken (a second):",
          ", ".join("%s %.1f" % (comm, n / seconds) for comm, n in takers.most_common()) or "never")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="bench_calls")
    parser.add_argument("--audio-server", default="", choices=("", "pulseaudio", "pipewire"))
    parser.add_argument("--window", type=int, default=10)
    parser.add_argument("--setup-calls", type=int, default=0)
    parser.add_argument("--preempted", default="", help="CPUs to record scheduler events on, e.g. 0,1")
    parser.add_argument("--syscalls", action="store_true")
    args = parser.parse_args()
    extra = ["--audio-server", args.audio_server] if args.audio_server else []
    held = args.window * 3 + SETTLE_SECONDS + 10
    bench = subprocess.Popen([args.bench, "--phone", "quorix", "--held", "1", "--setup-calls", str(args.setup_calls),
                              "--idle-seconds", "1", "--held-window", str(held)] + extra,
                             stdout=subprocess.PIPE, text=True)
    try:
        for line in bench.stdout:
            if "1 held calls" in line:
                break
        time.sleep(SETTLE_SECONDS)
        kids = children(bench.pid)
        phone = [pid for pid, comm in kids if comm == "qxphone"][0]
        servers = [(pid, comm) for pid, comm in kids if comm in SERVERS]
        print("load", open("/proc/loadavg").read().strip())
        before = {pid: threads(pid) for pid in [phone] + [pid for pid, _ in servers]}
        time.sleep(args.window)
        for pid, name in [(phone, "qxphone")] + servers:
            show(name, before[pid], threads(pid), args.window)
        with tempfile.TemporaryDirectory(prefix="qx-heldthreads-") as folder:
            if args.preempted:
                preempted_by(args.preempted, args.window, folder)
            if args.syscalls:
                out = os.path.join(folder, "strace.txt")
                strace = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(phone)],
                                          stderr=subprocess.DEVNULL)
                time.sleep(args.window)
                strace.terminate()
                strace.wait()
                with open(out) as f:
                    print(f.read())
    finally:
        bench.terminate()
        bench.wait()


if __name__ == "__main__":
    main()
