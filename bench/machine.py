#!/usr/bin/env python3
"""What a benchmark run ran on, as machine.json in its results folder.

machine.py start FILE  notes the CPU (model, the vector extensions the
                       benchmarks take: AVX2, AVX-512), the cores online,
                       the cores this process may run on (taskset) and the
                       load averages;
machine.py end FILE    adds the load averages at the run's end.
"""
import json
import os
import sys


def cpu():
    model, flags, family, number = "?", set(), None, None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and model == "?":
                    model = value.strip()
                elif key == "cpu family" and family is None:
                    family = value.strip()
                elif key == "model" and number is None:
                    number = value.strip()
                elif key == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    if family is not None and number is not None:
        model += f" (family {family}, model {number})"
    wanted = [("avx2", "AVX2"), ("avx512f", "AVX-512F"), ("avx512vl", "AVX-512VL"), ("fma", "FMA")]
    vector = " ".join(name for flag, name in wanted if flag in flags) or "no AVX2"
    return model, vector


def ranges(cpus):
    """0,1,2,5 -> 0-2,5"""
    cpus = sorted(cpus)
    out, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            out.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(out)


def loadavg():
    try:
        with open("/proc/loadavg") as f:
            return "/".join(f.read().split()[:3])
    except OSError:
        return "?"


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "end"):
        print("usage: machine.py start|end FILE", file=sys.stderr)
        return 2
    path = sys.argv[2]
    try:
        with open(path) as f:
            info = json.load(f)
    except (OSError, ValueError):
        info = {}
    if sys.argv[1] == "start":
        model, vector = cpu()
        info.update({"cpu": model, "vector_flags": vector, "cores": os.cpu_count(),
                     "affinity": ranges(os.sched_getaffinity(0)), "load_start": loadavg()})
    else:
        info["load_end"] = loadavg()
    with open(path, "w") as f:
        json.dump(info, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
