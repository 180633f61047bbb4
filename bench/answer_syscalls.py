#!/usr/bin/env python3
"""What each of the program's threads asks of the kernel in an answered call.

Runs bench_program (offscreen, no X, no twinkle, a short idle), attaches
strace to the program once it has registered, and counts each thread's
system calls between the INVITE read by the SIP socket's thread and the
200 it sends; reads and writes are counted per descriptor (an eventfd
write is a wake-up of the thread that waits on it). Prints the first call
and each thread's median over the later calls. strace slows every call:
the counts are the figure, not the times.

usage: answer_syscalls.py [--bench PATH] [--program PATH] [--calls N] [--idle-seconds N]
"""
import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOCKET_THREAD = "hv-sip-socket"
LINE = re.compile(r"^(\d+) \S+ (?:<\.\.\. (\w+) resumed>|(\w+)\((\d*))")


def thread_names(pid):
    names = {}
    for tid in os.listdir("/proc/%s/task" % pid):
        try:
            with open("/proc/%s/task/%s/comm" % (pid, tid)) as f:
                names[tid] = f.read().strip()
        except OSError:
            pass
    return names


def record(args, folder):
    out = os.path.join(folder, "bench.out")
    trace = os.path.join(folder, "strace.out")
    command = [args.bench, "--program", os.path.join(args.program, "quorix"), "--no-x-server", "--no-peer",
               "--starts", "0", "--idle-seconds", str(args.idle_seconds), "--calls", str(args.calls)]
    with open(out, "w") as sink:
        bench = subprocess.Popen(command, stdout=sink, stderr=subprocess.STDOUT)
    pid = None
    deadline = time.time() + 120
    while pid is None and time.time() < deadline and bench.poll() is None:
        with open(out) as f:
            match = re.search(r"pid is (\d+)", f.read())
        pid = match.group(1) if match else None
        time.sleep(0.1)
    if pid is None:
        bench.kill()
        sys.exit("the program did not register")
    names = thread_names(pid)
    strace = subprocess.Popen(["strace", "-f", "-tt", "-s", "48", "-o", trace, "-p", pid],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bench.wait()
    strace.terminate()
    strace.wait()
    with open(trace) as f:
        return names, f.read().splitlines()


def calls_of(names, lines):
    """Per answered call: a Counter of (thread, system call) between the INVITE and the 200."""
    calls, current = [], None
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        tid, resumed, name, fd = m.groups()
        thread = names.get(tid, tid)
        if thread == SOCKET_THREAD and '"INVITE sip' in line and "recvfrom" in line:
            current = collections.Counter()
            continue
        if current is None or resumed:
            continue
        if thread == SOCKET_THREAD and name == "sendto" and '"SIP/2.0 200 ' in line:
            calls.append(current)
            current = None
            continue
        current[(thread, name + ("(%s)" % fd if name in ("read", "write") else ""))] += 1
    return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(HERE, "..", "build-bench", "bin", "bench_program"))
    parser.add_argument("--program", default=None, help="the folder of quorix and its libraries")
    parser.add_argument("--calls", type=int, default=6)
    parser.add_argument("--idle-seconds", type=int, default=5)
    args = parser.parse_args()
    args.program = os.path.abspath(args.program or os.path.dirname(args.bench))
    with tempfile.TemporaryDirectory(prefix="qx-answer-syscalls-") as folder:
        names, lines = record(args, folder)
    calls = calls_of(names, lines)
    if not calls:
        sys.exit("no answered call seen")
    keys = sorted(set(k for c in calls for k in c))
    print("%-16s %-14s %10s %20s" % ("thread", "call", "first", "later calls' median"))
    for key in keys:
        later = statistics.median([c[key] for c in calls[1:]]) if len(calls) > 1 else 0
        print("%-16s %-14s %10d %20g" % (key[0], key[1], calls[0][key], later))
    totals = [sum(c.values()) for c in calls]
    print("all threads: first %d, later calls' median %g (%d calls)" %
          (totals[0], statistics.median(totals[1:]) if len(totals) > 1 else 0, len(calls)))


if __name__ == "__main__":
    main()
