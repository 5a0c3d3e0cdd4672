#!/usr/bin/env python3
"""Counts the runs of an every-second job across the autumn change in
America/New_York, from 01:00 EDT to 02:00 EST on 2026-11-01: two real hours,
which must hold exactly 7,200 runs, one per second, none folded.

  scripts/measure_autumn.py [--speed 60] [--binary build/tickwork]

libfaketime starts the clock just before 01:00 EDT and runs it --speed times
faster; it fakes the monotonic and boot clocks at the same rate, so the
loop's timers keep pace with the wall clock (x60: about two minutes).
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

FIRST = 1793509200  # 2026-11-01 01:00:00 EDT (05:00 UTC)
END = FIRST + 7200  # 2026-11-01 02:00:00 EST (07:00 UTC)
LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--speed", type=int, default=60)
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "tickwork"))
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.path.exists(LIBRARY):
        sys.exit("libfaketime is not installed")
    with tempfile.TemporaryDirectory(prefix="tickwork-autumn-") as directory:
        with open(os.path.join(directory, "beat.lua"), "w") as f:
            f.write("print(cron.timestamp, os.date('%H:%M:%S %Z'))\n")
        with open(os.path.join(directory, "jobs.json"), "w") as f:
            f.write('{"jobs": [{"name": "beat", "cron": "* * * * * *",'
                    ' "script": "beat.lua"}]}\n')
        log = os.path.join(directory, "run.log")
        env = dict(os.environ, TZ="America/New_York", LD_PRELOAD=LIBRARY,
                   FAKETIME="@2026-11-01 00:59:55 x%d" % args.speed)
        env.pop("DONT_FAKE_MONOTONIC", None)
        started = time.monotonic()
        process = subprocess.Popen(
            [args.binary, "--no-color", "-l", log], cwd=directory, env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pattern = re.compile(r"\[beat\] (\d+)\t(.*)")
        stamps = []
        warnings = []
        offset = 0
        limit = started + 7200 / args.speed * 3 + 60
        while time.monotonic() < limit and (not stamps or stamps[-1] < END):
            time.sleep(1)
            if not os.path.exists(log):
                continue
            with open(log) as f:
                f.seek(offset)
                chunk = f.read()
            cut = chunk.rfind("\n") + 1
            offset += cut
            for line in chunk[:cut].splitlines():
                match = pattern.search(line)
                if match:
                    stamps.append(int(match.group(1)))
                elif "[WARN ]" in line:
                    warnings.append(line)
        elapsed = time.monotonic() - started
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
    inside = [s for s in stamps if FIRST <= s < END]
    distinct = set(inside)
    gaps = sorted(set(range(FIRST, END)) - distinct)
    twice = len(inside) - len(distinct)
    print("real time: %.1f s at x%d" % (elapsed, args.speed))
    print("runs from 01:00 EDT to 02:00 EST: %d (expected 7200)" % len(inside))
    print("distinct seconds: %d, seconds without a run: %d, runs twice: %d"
          % (len(distinct), len(gaps), twice))
    print("in 01:xx EDT: %d, in 01:xx EST: %d"
          % (sum(1 for s in inside if s < FIRST + 3600),
             sum(1 for s in inside if s >= FIRST + 3600)))
    print("warnings: %d" % len(warnings))
    for line in warnings[:5]:
        print("  " + line)
    ok = len(inside) == 7200 and not gaps and twice == 0
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
