#!/usr/bin/env python3
"""Measures what the SQLite ledger costs a scheduler running many empty jobs
due every second, against the same scheduler without a ledger, and whether
the ledger keeps up (every second's runs recorded, RSS steady).

  scripts/measure_ledger_load.py [--jobs 150000] [--seconds 40]
      [--warmup 10] [--binary build-bench/tickwork] [--no-ledger]

Prints, for the window after the warm-up: the process's CPU seconds per run
(user + system, from /proc), RSS at each sample, and with the ledger the
seconds of the window whose runs are not all in it. The runs of the window
are taken as jobs times seconds; logging is off in both.
"""
import argparse
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] is field 3.
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=150000)
    parser.add_argument("--seconds", type=int, default=40)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(__file__), "..", "build", "tickwork"))
    parser.add_argument("--no-ledger", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        open(os.path.join(directory, "empty.lua"), "w").close()
        with open(os.path.join(directory, "jobs.json"), "w") as f:
            f.write('{"jobs": [\n' + ",\n".join(
                '{"name": "job%d", "cron": "* * * * * *", '
                '"script": "empty.lua"}' % i
                for i in range(args.jobs)) + "\n]}\n")
        command = [os.path.abspath(args.binary), "--log-level", "off",
                   "--log-file", "/dev/null"]
        if args.no_ledger:
            command.append("--no-ledger")
        process = subprocess.Popen(command, cwd=directory,
                                   stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            time.sleep(args.warmup)
            start_cpu = cpu_seconds(process.pid)
            start = time.time()
            samples = [rss_mib(process.pid)]
            while time.time() - start < args.seconds:
                time.sleep(5)
                samples.append(rss_mib(process.pid))
            end = time.time()
            cpu = cpu_seconds(process.pid) - start_cpu
        finally:
            process.send_signal(signal.SIGINT)
            process.wait(120)

        first, last = int(start) + 1, int(end) - 1
        window = last - first + 1
        runs = args.jobs * window
        print(f"jobs {args.jobs}, window {window} s, "
              f"{'no ledger' if args.no_ledger else 'SQLite ledger'}")
        print(f"CPU {cpu:.2f} s for about {runs} runs: "
              f"{cpu / runs * 1e6:.2f} us per run "
              f"({cpu / (end - start):.2f} cores)")
        print("RSS MiB: " + ", ".join(f"{s:.1f}" for s in samples))
        if not args.no_ledger:
            db = sqlite3.connect(os.path.join(directory, "tickwork.db"))
            counts = dict(db.execute(
                "SELECT due, count(*) FROM runs WHERE due BETWEEN ? AND ? "
                "GROUP BY due", (first, last)))
            short = [s for s in range(first, last + 1)
                     if counts.get(s, 0) != args.jobs]
            recorded = sum(counts.values())
            print(f"recorded {recorded} of {runs} runs in the window; "
                  f"{len(short)} second(s) not all recorded"
                  + (f": {short[:10]}" if short else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
