#!/usr/bin/env python3
"""Measures the second a run sees, on the real clock: an every-second job
compares os.time() and os.date() with cron.timestamp in each of --runs runs,
and the start delay after the due second is read from the log record of the
job's own line (median and maximum).

  scripts/measure_second.py [--runs 200] [--binary build/tickwork]
"""
import argparse
import calendar
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "tickwork"))
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(prefix="tickwork-second-") as directory:
        with open(os.path.join(directory, "beat.lua"), "w") as f:
            f.write("print(cron.timestamp, os.time() == cron.timestamp,"
                    " os.date('%H:%M:%S') == os.date('%H:%M:%S',"
                    " cron.timestamp))\n")
        with open(os.path.join(directory, "jobs.json"), "w") as f:
            f.write('{"jobs": [{"name": "beat", "cron": "* * * * * *",'
                    ' "script": "beat.lua"}]}\n')
        log = os.path.join(directory, "run.log")
        process = subprocess.Popen(
            [args.binary, "--no-color", "-l", log], cwd=directory,
            env=dict(os.environ, TZ="UTC"), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        pattern = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) "
                             r"\[INFO \] \[beat\] (\d+)\t(\w+)\t(\w+)$")
        runs = []
        deadline = time.monotonic() + args.runs * 2 + 60
        while len(runs) < args.runs and time.monotonic() < deadline:
            time.sleep(1)
            if not os.path.exists(log):
                continue
            with open(log) as f:
                runs = [m.groups() for m in map(pattern.match, f) if m]
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
    runs = runs[:args.runs]
    delays = []
    unequal = 0
    for clock, millis, stamp, same_time, same_date in runs:
        logged = calendar.timegm(time.strptime(clock, "%Y-%m-%d %H:%M:%S"))
        delays.append((logged - int(stamp)) * 1000 + int(millis))
        if same_time != "true" or same_date != "true":
            unequal += 1
    print("runs: %d, os.time()/os.date() unlike cron.timestamp: %d"
          % (len(runs), unequal))
    if delays:
        print("start delay after the due second: median %.1f ms, max %d ms"
              % (statistics.median(delays), max(delays)))
    ok = len(runs) == args.runs and unequal == 0 and max(delays) <= 10
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
