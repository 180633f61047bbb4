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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import answer_path  # noqa: E402  (the bench start shared with it)
SOCKET_THREAD = "hv-sip-socket"
LINE = re.compile(r"^(\d+)\s+\S+ (?:<\.\.\. (\w+) resumed>|(\w+)\((\d*))")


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
    bench, pid = answer_path.start_registered(args, out)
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
