#!/usr/bin/env python3
"""Start-up cost of tickwork's modes against an empty C program linking Lua.

The baseline is an empty C program (`main` returns lua_version's test, so
that the link is kept) built with `cc -O2` and `pkg-config --cflags --libs
lua5.4-c++`: it loads Debian's liblua5.4-c++.so.0, the library tickwork
links, and with it libstdc++. The script checks that tickwork names the
same Lua library, and fails otherwise.

Each command is run RUNS times in ROUNDS rounds; within a round every
command has its turn, so that a change of load on the machine falls on all
of them alike. With perf (the default when it is installed) each turn is
`perf stat -r N -e task-clock`, the CPU time of the process alone; without
it, the CPU time of the children from getrusage. Pin it to a quiet core
with --cpu.

Three more C programs, for comparison: one makes a Lua state with its
libraries and runs an empty chunk in it, what --run cannot do without; the
next does the same with libcctz, the zone library, linked (every mode
loads it, and its load runs libstdc++'s iostream set-up); the last records one run in a SQLite file as a --run with its ledger must at
the least (linked to SQLite, opens the file in WAL mode, commits a start
and an end, leaves a WAL of at most about a hundred pages): the floor of
that mode.

The modes, in a temporary folder with a jobs file of one job whose script
is empty: --version, --next EXPR, --list, --validate, --run JOB
--no-ledger, and --run JOB with its SQLite ledger (which opens and writes
the ledger file: that is the mode's work, not its start-up). Give several
binaries to compare builds.

    scripts/measure_startup.py [--runs N] [--rounds N] [--cpu CORE]
                               [--no-perf] TICKWORK [TICKWORK...]
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

BASELINE_SOURCE = ('#include <lua.h>\n'
                   'int main(void) { return lua_version(0) > 0 ? 0 : 1; }\n')
# For comparison only: what a Lua state with its libraries costs, running
# an empty chunk (as --run does, besides everything else).
LUA_STATE_SOURCE = ('#include <lauxlib.h>\n#include <lualib.h>\n'
                    'int main(void) {\n'
                    '  lua_State* L = luaL_newstate();\n'
                    '  luaL_openlibs(L);\n'
                    '  int failed = luaL_dostring(L, "");\n'
                    '  lua_close(L);\n'
                    '  return failed;\n'
                    '}\n')
# For comparison only: the least a --run with a SQLite ledger writes.
SQLITE_RUN_SOURCE = (
    '#include <lua.h>\n#include <sqlite3.h>\n'
    'int main(void) {\n'
    '  sqlite3* db = 0;\n'
    '  if (sqlite3_open("floor.db", &db) != SQLITE_OK) return 1;\n'
    '  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, (int*)0);\n'
    '  int failed = sqlite3_exec(db,\n'
    '      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"\n'
    '      "PRAGMA wal_autocheckpoint=100;"\n'
    '      "CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY,"\n'
    '      " job TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER,"\n'
    '      " outcome TEXT);"\n'
    '      "INSERT INTO runs (job, start_ms) VALUES (\'empty\', 1);", 0, 0, 0);\n'
    '  failed |= sqlite3_exec(db,\n'
    '      "UPDATE runs SET end_ms = 2, outcome = \'ok\'"\n'
    '      " WHERE id = last_insert_rowid()", 0, 0, 0);\n'
    '  sqlite3_close(db);\n'
    '  return failed || lua_version(0) <= 0;\n'
    '}\n')


def build_c(folder, name, text, packages=("lua5.4-c++",), extra=()):
    source = os.path.join(folder, name + ".c")
    binary = os.path.join(folder, name)
    with open(source, "w") as out:
        out.write(text)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages],
                           check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", binary, source,
                    *flags, *extra], check=True)
    return binary


def needed(binary):
    """The NEEDED entries of an ELF file."""
    out = subprocess.run(["readelf", "-d", binary], check=True,
                         capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\).*\[(.*)\]", out)


def lua_library(binary):
    return [name for name in needed(binary) if name.startswith("liblua")]


def make_jobs(folder, name):
    jobs = os.path.join(folder, name)
    os.mkdir(jobs)
    with open(os.path.join(jobs, "jobs.json"), "w") as out:
        json.dump({"jobs": [{"name": "empty", "cron": "0 0 9 * * *",
                             "script": "empty.lua", "enabled": True}]}, out)
    open(os.path.join(jobs, "empty.lua"), "w").close()
    for name in ("jobs.json", "empty.lua"):
        os.chmod(os.path.join(jobs, name), 0o644)
    os.chmod(jobs, 0o755)
    return jobs


def measure_perf(command, runs, cwd, cpu):
    """Mean task-clock seconds per run, from perf stat."""
    prefix = ["taskset", "-c", str(cpu)] if cpu is not None else []
    result = subprocess.run(
        prefix + ["perf", "stat", "-x,", "-e", "task-clock", "-r", str(runs),
                  "--"] + command,
        cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, NO_COLOR="1"))
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{result.stderr}")
    for line in result.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("task-clock"):
            return float(fields[0]) / 1e3  # msec
    sys.exit(f"no task-clock in perf's output:\n{result.stderr}")


def measure_rusage(command, runs, cwd, cpu):
    """Mean CPU seconds (user + system) per run of the children."""
    prefix = ["taskset", "-c", str(cpu)] if cpu is not None else []
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(runs):
        subprocess.run(prefix + command, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True,
                       env=dict(os.environ, NO_COLOR="1"))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    # taskset itself execs the command, so its cost is in the child's too
    # (the same for every row).
    cpu_time = ((after.ru_utime - before.ru_utime) +
                (after.ru_stime - before.ru_stime))
    return cpu_time / runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu", type=int, help="core to pin every run to")
    parser.add_argument("--no-perf", action="store_true",
                        help="use getrusage even when perf is installed")
    parser.add_argument("--next", default="0 0 9 * * *",
                        help="the expression for --next")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    use_perf = not args.no_perf and shutil.which("perf") is not None
    measure = measure_perf if use_perf else measure_rusage

    folder = tempfile.mkdtemp()
    try:
        baseline = build_c(folder, "empty", BASELINE_SOURCE)
        lua_state = build_c(folder, "lua_state", LUA_STATE_SOURCE)
        # libcctz is loaded by every mode (the zones of the jobs), and runs
        # libstdc++'s stream set-up as it loads; it has no pkg-config file.
        lua_zones = build_c(folder, "lua_zones", LUA_STATE_SOURCE,
                            extra=("-Wl,--no-as-needed", "-lcctz"))
        sqlite_run = build_c(folder, "sqlite_run", SQLITE_RUN_SOURCE,
                             ("lua5.4-c++", "sqlite3"))
        want = lua_library(baseline)
        rows = [("empty C program linking " + ", ".join(want), [baseline],
                 folder),
                ("C program running an empty chunk in a new Lua state",
                 [lua_state], folder),
                ("the same with libcctz loaded, as tickwork loads it",
                 [lua_zones], folder),
                ("C program recording a run in a SQLite file (linked)",
                 [sqlite_run], folder)]
        for number, binary in enumerate(args.binaries):
            # A folder of its own: builds of different versions may not
            # share a ledger file.
            jobs = make_jobs(folder, f"jobs{number}")
            binary = os.path.abspath(binary)
            if lua_library(binary) != want:
                sys.exit(f"{binary} links {lua_library(binary)}, the baseline "
                         f"{want}: not the same Lua")
            for mode in (["--version"], ["--next", args.next], ["--list"],
                         ["--validate"], ["--run", "empty", "--no-ledger"],
                         ["--run", "empty"]):
                rows.append((f"{binary} {' '.join(mode)}", [binary, *mode],
                             jobs))
        # A first run of each warms the page cache (and makes the ledger),
        # so every row pays the same for its files.
        for _, command, cwd in rows:
            measure(command, 3, cwd, args.cpu)
        per_round = max(1, args.runs // args.rounds)
        totals = [0.0] * len(rows)
        for _ in range(args.rounds):
            for i, (_, command, cwd) in enumerate(rows):
                totals[i] += measure(command, per_round, cwd, args.cpu)
        results = [(name, total / args.rounds)
                   for (name, _, _), total in zip(rows, totals)]
    finally:
        shutil.rmtree(folder)

    base = results[0][1]
    how = "perf stat task-clock" if use_perf else "getrusage user+system"
    where = f"core {args.cpu}" if args.cpu is not None else "any core"
    print(f"{per_round * args.rounds} runs each in {args.rounds} alternating "
          f"rounds, {how}, {where}; load average "
          f"{os.getloadavg()[0]:.1f} of {os.cpu_count()} cores")
    print(f"{'command':64} {'cpu ms':>8} {'ratio':>6}")
    for name, cpu_time in results:
        print(f"{name[-64:]:64} {cpu_time * 1e3:8.3f} {cpu_time / base:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
