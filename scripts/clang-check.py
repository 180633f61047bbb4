#!/usr/bin/env python3
"""Compiles every source of a GCC build once more with clang, for errors only.

    scripts/clang-check.py BUILD_DIR [-j JOBS] [--with-tests]

The build's compile_commands.json names every translation unit (the
program's, the libraries', the tools', the fuzz targets' and, with
--with-tests, the tests'); each is parsed and checked by clang
(-fsyntax-only, the build's warnings as errors), so code that only GCC
takes (a structured binding captured by a lambda, say) fails here and not
on the next machine that builds with clang. The GCC-only flags go; the
precompiled headers are made anew for clang, once per target. Run it after
the build: the generated sources (moc, unity batches) must be there.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# GCC's own options, and those that only make code (sanitizers, debug
# info, optimisation): nothing a syntax check needs.
DROP_EXACT = {
    "-fno-gnu-unique",
    "-Wno-restrict",
    "-Wno-stringop-overflow",
    "-Wno-maybe-uninitialized",
    "-Winvalid-pch",
    "-c",
}
DROP_PREFIX = ("-fsanitize", "-fno-sanitize", "-O", "-g", "-fuse-ld")


def clang_for(compiler):
    return "clang" if os.path.basename(compiler) in ("cc", "gcc") or compiler.endswith("/gcc") else "clang++"


def split_command(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def translate(args):
    """The entry's arguments for clang: (flags, pch header or None, source)."""
    flags, pch = [], None
    source = None
    i = 1
    while i < len(args):
        a = args[i]
        if a == "-o":
            i += 2
            continue
        if a == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            pch = args[i + 1]
            i += 2
            continue
        if a in DROP_EXACT or a.startswith(DROP_PREFIX):
            i += 1
            continue
        flags.append(a)
        i += 1
    if flags and not flags[-1].startswith("-"):
        source = flags.pop()
    return flags, pch, source


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--with-tests", action="store_true",
                        help="the test programs too (the program, its libraries, tools and fuzz targets alone by default)")
    opts = parser.parse_args()
    db_path = os.path.join(opts.build_dir, "compile_commands.json")
    with open(db_path) as f:
        entries = json.load(f)
    for tool in ("clang", "clang++"):
        if shutil.which(tool) is None:
            print(f"clang-check: {tool} is not installed", file=sys.stderr)
            return 2
    common = ["-fsyntax-only", "-Wno-unknown-warning-option"]
    units = []
    seen = set()
    for e in entries:
        if not opts.with_tests and ("/tests/" in e["file"] or "/Unity/" in e["file"]):
            continue
        # A source built into several targets (the shared classes of each
        # library) is checked once.
        if e["file"] in seen:
            continue
        seen.add(e["file"])
        args = split_command(e)
        flags, pch, source = translate(args)
        if source is None:
            source = e["file"]
        units.append((clang_for(args[0]), flags, pch, source, e["directory"]))

    started = time.monotonic()
    failures = []
    with tempfile.TemporaryDirectory(prefix="qx-clang-check-") as tmp:
        # One clang precompiled header per target header, with the flags of
        # the first unit that uses it (a target's units share their flags).
        made = {}
        for n, (cc, flags, pch, source, cwd) in enumerate(units):
            if pch is None or pch in made:
                continue
            copy = os.path.join(tmp, f"pch{len(made)}.hxx")
            shutil.copyfile(pch, copy)
            out = copy + ".pch"
            rc, text = run([cc] + flags + ["-Wno-unknown-warning-option", "-Wno-pragma-system-header-outside-header",
                                          "-x", "c++-header", copy, "-o", out], cwd)
            if rc != 0:
                failures.append((pch, text))
                made[pch] = None
            else:
                made[pch] = out

        def check(unit):
            cc, flags, pch, source, cwd = unit
            cmd = [cc] + flags + common
            if pch is not None:
                if made.get(pch) is None:
                    return source, 1, "its precompiled header failed"
                cmd += ["-include-pch", made[pch]]
            rc, text = run(cmd + [source], cwd)
            return source, rc, text

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
            for source, rc, text in pool.map(check, units):
                if rc != 0:
                    failures.append((source, text))
    took = time.monotonic() - started
    for source, text in failures:
        print(f"--- clang: {source}\n{text}", file=sys.stderr)
    print(f"clang-check: {len(units)} sources, {len(failures)} failed, {took:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
