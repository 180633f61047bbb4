#!/usr/bin/env python3
"""Where each answered call's INVITE -> 200 goes inside the program.

Runs bench_program (offscreen, no X, no twinkle, a short idle) and, once the
program has registered, records it with perf: the INVITE's arrival and the
100, 180 and 200 leaving the SIP socket's thread (system call tracepoints),
the program's entry into its incoming-call reaction and the answer it hands
the SIP library (uprobes), and every page the program's threads touch for
the first time (page faults). Each call's time is then split at those
stamps:

  INVITE -> 100      the SIP library: the request read, the transaction,
                     the call's media session and audio line made
  100 -> program     the notification handed to the program's thread
  program -> answer  the program's own reaction (call, companions, windows)
  answer -> 200      the SIP library: the answer's SDP and RTP stream, the
                     200 handed to the socket's thread

The first call after the start against the median of the later ones, with
the new pages each thread touched. perf, root (uprobes) and the build's
nm/readelf are needed; the figures are a profile, not a benchmark: the
tracing itself costs a little in every call.

usage: answer_path.py [--bench PATH] [--program PATH] [--calls N] [--idle-seconds N] [--runs N]
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INCOMING = "TSipNotifications::IncomingCall("


def run(args, **kw):
    return subprocess.run(args, check=False, capture_output=True, text=True, **kw)


def file_offset(binary, name_part):
    """The file offset of the first function whose demangled name holds name_part."""
    address = None
    for line in run(["nm", "-C", binary]).stdout.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[1] in "tT" and name_part in fields[2] and "[clone" not in fields[2]:
            address = int(fields[0], 16)
            break
    if address is None:
        return None
    for line in run(["readelf", "-lW", binary]).stdout.splitlines():
        fields = line.split()
        if fields[:1] == ["LOAD"] and "E" in fields[6:-1]:
            offset, vaddr, size = int(fields[1], 16), int(fields[2], 16), int(fields[5], 16)
            if vaddr <= address < vaddr + size:
                return address - vaddr + offset
    return None


def add_probes(program_dir):
    quorix = os.path.join(program_dir, "quorix")
    halvek = os.path.join(program_dir, "libhalvek.so")
    remove_probes()  # left by a run that was stopped
    offset = file_offset(quorix, INCOMING)
    if offset is None:
        sys.exit("cannot find %s in %s" % (INCOMING, quorix))
    for binary, spec in ((quorix, "qx_incoming=0x%x" % offset), (halvek, "qx_answer=sipAcceptCall")):
        result = run(["perf", "probe", "-q", "-x", binary, "-a", spec])
        if result.returncode != 0:
            sys.exit("perf probe failed: " + result.stderr)


def remove_probes():
    run(["perf", "probe", "-q", "-d", "probe_quorix:qx_incoming"])
    run(["perf", "probe", "-q", "-d", "probe_libhalvek:qx_answer"])


def start_registered(args, out):
    """Starts bench_program writing to out; returns it and the program's pid once registered."""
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
        with open(out) as f:
            sys.exit("the program did not register:\n" + f.read()[-2000:])
    return bench, pid


def record(args, folder):
    out = os.path.join(folder, "bench.out")
    data = os.path.join(folder, "perf.data")
    bench, pid = start_registered(args, out)
    perf = subprocess.Popen(["perf", "record", "-q", "-m", "8192", "-o", data, "-p", pid,
                             "-e", "probe_quorix:qx_incoming", "-e", "probe_libhalvek:qx_answer",
                             "-e", "syscalls:sys_exit_recvfrom", "-e", "syscalls:sys_enter_sendto",
                             "-e", "page-faults/period=1/"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bench.wait()
    if perf.poll() is None:
        perf.send_signal(signal.SIGINT)
    perf.wait()
    text = open(out).read()
    match = re.search(r"in order: ([0-9. ]+)", text)
    sipp = [float(x) for x in match.group(1).split()] if match else []
    script = run(["perf", "script", "-i", data, "-F", "comm,tid,time,event,trace"]).stdout
    return sipp, script


EVENT = re.compile(r"^\s*(.+?)\s+(\d+)\s+(\d+\.\d+):\s+(\S+):\s*(.*)$")


def calls_of(script):
    """Each answered call's stamps (ms) and first-touched pages by thread."""
    events = []
    for line in script.splitlines():
        m = EVENT.match(line)
        if m:
            comm, _, t, event, rest = m.groups()
            events.append((float(t) * 1e3, comm.strip(), event, rest))
    calls = []
    last_invite = None  # the latest request read by the SIP socket's thread
    pending = None
    for t, comm, event, rest in events:
        if event == "syscalls:sys_exit_recvfrom" and comm == "hv-sip-socket":
            if rest.startswith("0x") and int(rest.split()[0], 16) < 1 << 63 and int(rest.split()[0], 16) > 0:
                last_invite = {"invite": t, "sends": [], "pages": {}}
            continue
        if event == "syscalls:sys_enter_sendto" and comm == "hv-sip-socket":
            if pending is not None and "answer" in pending and "ok" not in pending:
                pending["ok"] = t
                calls.append(pending)
                pending = None
            elif last_invite is not None:
                last_invite["sends"].append(t)
            continue
        if event.endswith("qx_incoming") and last_invite is not None and len(last_invite["sends"]) >= 1:
            pending = last_invite
            pending["trying"] = pending["sends"][0]
            pending["program"] = t
            last_invite = None
            continue
        if event.endswith("qx_answer") and pending is not None:
            pending.setdefault("answer", t)
            continue
        if event.startswith("page-faults"):
            for c in (last_invite, pending):
                if c is not None:
                    c["pages"][comm] = c["pages"].get(comm, 0) + 1
    return calls


SEGMENTS = (("INVITE -> 200", "invite", "ok"), ("INVITE -> 100", "invite", "trying"),
            ("100 -> program", "trying", "program"), ("program -> answer", "program", "answer"),
            ("answer -> 200", "answer", "ok"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(HERE, "..", "build-bench", "bin", "bench_program"))
    parser.add_argument("--program", default=None, help="the folder of quorix and its libraries")
    parser.add_argument("--calls", type=int, default=6)
    parser.add_argument("--idle-seconds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    args.program = os.path.abspath(args.program or os.path.dirname(args.bench))
    if os.geteuid() != 0:
        sys.exit("uprobes and tracepoints need root")
    add_probes(args.program)
    firsts, laters = {name: [] for name, _, _ in SEGMENTS}, {name: [] for name, _, _ in SEGMENTS}
    try:
        for n in range(args.runs):
            with tempfile.TemporaryDirectory(prefix="qx-answer-path-") as folder:
                sipp, script = record(args, folder)
            calls = calls_of(script)
            print("run %d: SIPp's INVITE -> 200, ms: %s" % (n + 1, " ".join("%.2f" % x for x in sipp)))
            for i, c in enumerate(calls):
                parts = " | ".join("%s %.2f" % (name, c[b] - c[a]) for name, a, b in SEGMENTS)
                pages = " ".join("%s %d" % kv for kv in sorted(c["pages"].items()))
                print("  call %d: %s | new pages: %s" % (i + 1, parts, pages or "none"))
            for name, a, b in SEGMENTS:
                if calls:
                    firsts[name].append(calls[0][b] - calls[0][a])
                    laters[name].append(statistics.median([c[b] - c[a] for c in calls[1:]] or [0]))
    finally:
        remove_probes()
    print("\n%-18s %22s %22s" % ("ms, runs' median", "first call", "later calls' median"))
    for name, _, _ in SEGMENTS:
        if firsts[name]:
            print("%-18s %22.2f %22.2f" % (name, statistics.median(firsts[name]), statistics.median(laters[name])))


if __name__ == "__main__":
    main()
