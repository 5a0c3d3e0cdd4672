#!/usr/bin/env python3
"""Start-up cost of tickwork's quick modes against an empty C program.

Builds an empty C program that links Lua (as every tickwork links it), then
runs it, `tickwork --version` and `tickwork --next EXPR` each RUNS times,
one after the other, and prints the CPU time (user + system) and the wall
time per run, and each as a ratio of the empty program's. The program
compared is the built binary named on the command line; give several to
compare builds (a build that links libpq, say).

    scripts/measure_startup.py [--runs N] TICKWORK [TICKWORK...]
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def build_empty(folder):
    source = os.path.join(folder, "empty.c")
    binary = os.path.join(folder, "empty")
    with open(source, "w") as out:
        out.write('#include <lua.h>\n'
                  'int main(void) { return lua_version(0) > 0 ? 0 : 1; }\n')
    # lua_version keeps the link to Lua from being dropped as unneeded.
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", binary, source,
                    "-I/usr/include/lua5.4", "-llua5.4"], check=True)
    return binary


def measure(command, runs):
    """Mean CPU and wall seconds per run of `command`."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    for _ in range(runs):
        subprocess.run(command, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True,
                       env=dict(os.environ, NO_COLOR="1"))
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu / runs, wall / runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    try:
        empty = build_empty(folder)
        rows = [("empty C program linking Lua", [empty])]
        for binary in args.binaries:
            rows.append((binary + " --version", [binary, "--version"]))
            rows.append((binary + " --next", [binary, "--next", "0 0 9 * * *"]))
        # A first run of each warms the page cache, so every row pays the
        # same for its files.
        for _, command in rows:
            measure(command, 3)
        results = [(name, *measure(command, args.runs)) for name, command in rows]
    finally:
        shutil.rmtree(folder)
    base_cpu, base_wall = results[0][1], results[0][2]
    print(f"{args.runs} runs each, one after the other, on {os.cpu_count()} cores")
    print(f"{'command':60} {'cpu ms':>8} {'ratio':>6} {'wall ms':>8} {'ratio':>6}")
    for name, cpu, wall in results:
        print(f"{name[-60:]:60} {cpu * 1e3:8.2f} {cpu / base_cpu:6.2f} "
              f"{wall * 1e3:8.2f} {wall / base_wall:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
