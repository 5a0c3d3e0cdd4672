#!/usr/bin/env python3
"""Measures how runs that wait leave the others alone, on the built binary in
scheduler mode, and prints the figures.

  scripts/measure_concurrency.py heartbeat [--seconds 120]
      an every-second heartbeat beside a job that runs os.execute("sleep 10")
      every 20 s: heartbeat runs against seconds, and how late each started
  scripts/measure_concurrency.py sleepers [--jobs 200] [--seconds 120]
      N jobs due every 5 s that each run os.execute("sleep 2"): how late the
      runs started, whether any due run was lost, RSS at start and end
  scripts/measure_concurrency.py empty [--jobs 20000] [--seconds 120]
      N empty jobs due every second: start delays (99th percentile), skips
  scripts/measure_concurrency.py ledger [--jobs 1000] [--seconds 120]
      the same with the run ledger checked afterwards: runs in the ledger
      against runs in the log, and those never finished

Every kind runs with the default SQLite ledger (tickwork.db in a temporary
folder); --no-ledger runs without it, for comparison.

The binary is build/tickwork unless --binary says otherwise. Start times come
from the "Starting job" lines of the log file (millisecond stamps).
"""
import argparse
import calendar
import collections
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) \[(\w+) *\] (.*)$")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_jobs(directory, jobs):
    entries = ",\n".join(
        '{"name": "%s", "cron": "%s", "script": "%s"}' % job for job in jobs)
    with open(os.path.join(directory, "jobs.json"), "w") as f:
        f.write('{"jobs": [\n' + entries + "\n]}\n")


def run_scheduler(binary, directory, seconds, extra=()):
    """Runs the scheduler for `seconds` and returns (log lines, rss start,
    rss end). The lines come from the console at debug level, written to a
    file: the log file rotates at 5 MB and would keep only the last few
    seconds of a big run."""
    console = os.path.join(directory, "console.txt")
    with open(console, "w") as out:
        process = subprocess.Popen(
            [binary, "--no-color", "-l", "/dev/null", "--log-level", "debug",
             *extra],
            cwd=directory, stdout=out, stderr=subprocess.STDOUT,
            env=dict(os.environ, TZ="UTC"))
        time.sleep(2)
        rss_start = rss_kib(process.pid)
        time.sleep(seconds)
        rss_end = rss_kib(process.pid)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=120)
    day = time.strftime("%Y-%m-%d", time.gmtime())
    lines = []
    with open(console, errors="replace") as f:
        for line in f:
            # "[HH:MM:SS.mmm] LEVEL message" -> the log file's form.
            if line.startswith("[") and line[13:15] == "] ":
                lines.append(f"{day} {line[1:13]} [{line[15:20]}] "
                             f"{line[21:].rstrip()}")
    return lines, rss_start, rss_end


def starts(lines, pattern=None, period=1):
    """(job, due second, lateness in ms) of every "Starting job" line, for
    jobs due every `period` seconds (UTC)."""
    result = []
    for line in lines:
        match = LINE.match(line)
        if not match or not match.group(4).startswith("Starting job '"):
            continue
        job = match.group(4)[len("Starting job '"):-1]
        if pattern and not re.fullmatch(pattern, job):
            continue
        second = calendar.timegm(time.strptime(match.group(1),
                                               "%Y-%m-%d %H:%M:%S"))
        due = second - second % period
        result.append((job, due, (second - due) * 1000 + int(match.group(2))))
    return result


def heartbeat(args, directory):
    with open(os.path.join(directory, "beat.lua"), "w") as f:
        f.write("beats = (beats or 0) + 1\n")
    with open(os.path.join(directory, "block.lua"), "w") as f:
        f.write('os.execute("sleep 10")\n')
    write_jobs(directory, [("block", "*/20 * * * * *", "block.lua"),
                           ("beat", "* * * * * *", "beat.lua")])
    lines, _, _ = run_scheduler(args.binary, directory, args.seconds,
                                args.extra)
    beats = starts(lines, "beat")
    seconds = sorted({second for _, second, _ in beats})
    # The window: whole seconds from the first beat on.
    window = seconds[:args.seconds]
    late = [ms for _, second, ms in beats if second in window]
    print(f"heartbeat: {len(window)} of {args.seconds} seconds ran a beat; "
          f"{sum(1 for ms in late if ms <= 10)} of {len(late)} started within "
          f"10 ms; latest start {max(late)} ms after its second")
    print(f"blocker runs: {len(starts(lines, 'block'))}, skipped "
          f"{sum('skipped' in line for line in lines)}")


def many(args, directory, cron_text, period, code, limit_ms):
    with open(os.path.join(directory, "job.lua"), "w") as f:
        f.write(code)
    write_jobs(directory, [(f"job{i}", cron_text, "job.lua")
                           for i in range(args.jobs)])
    lines, rss_start, rss_end = run_scheduler(args.binary, directory,
                                              args.seconds, args.extra)
    runs = starts(lines, period=period)
    per_second = collections.Counter(second for _, second, _ in runs)
    # The first and the last due second may be cut by the start and the stop.
    seconds = sorted(per_second)[1:-1]
    full = sum(1 for s in seconds if per_second[s] == args.jobs)
    late = sorted(ms for _, second, ms in runs if second in seconds)
    p99 = late[int(len(late) * 0.99) - 1] if late else 0
    skipped = sum("skipped the run" in line for line in lines)
    failed = sum("failed:" in line for line in lines)
    if not late:
        print("no complete due second in the window")
        return
    print(f"{args.jobs} jobs: {len(late)} runs in {len(seconds)} due seconds; "
          f"{full} of {len(seconds)} seconds started every job; "
          f"{sum(1 for ms in late if ms <= limit_ms)} of {len(late)} within "
          f"{limit_ms} ms; 99th percentile {p99} ms, latest {late[-1]} ms; "
          f"{skipped} skipped, {failed} failed")
    print(f"RSS: {rss_start} KiB at start, {rss_end} KiB at the end "
          f"({rss_end / rss_start:.2f} times)")
    return lines


def ledger(args, directory):
    lines = many(args, directory, "* * * * * *", 1, "", 100)
    logged = collections.Counter(job for job, _, _ in starts(lines or []))
    finished = collections.Counter(
        line.split("'")[1] for line in lines or []
        if re.search(r"\] Job '[^']*' (finished in|failed:)", line))
    with sqlite3.connect(os.path.join(directory, "tickwork.db")) as db:
        recorded = collections.Counter(dict(db.execute(
            "SELECT job, count(*) FROM runs WHERE manual = 0 AND "
            "(outcome IS NULL OR outcome <> 'skipped') GROUP BY job")))
        ended = collections.Counter(dict(db.execute(
            "SELECT job, count(*) FROM runs WHERE end_ms IS NOT NULL AND "
            "outcome <> 'skipped' GROUP BY job")))
        unfinished = db.execute(
            "SELECT count(*) FROM runs WHERE end_ms IS NULL").fetchone()[0]
    differ = sum(1 for job in set(logged) | set(recorded)
                 if logged[job] != recorded[job])
    print(f"ledger: {sum(recorded.values())} runs recorded, "
          f"{sum(logged.values())} started in the log, {differ} jobs whose "
          f"counts differ; {sum(ended.values())} ended in the ledger, "
          f"{sum(finished.values())} finished in the log; {unfinished} rows "
          f"never finished")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind",
                        choices=["heartbeat", "sleepers", "empty", "ledger"])
    parser.add_argument("--jobs", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "tickwork"))
    parser.add_argument("--no-ledger", action="store_true")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.extra = ["--no-ledger"] if args.no_ledger else []
    with tempfile.TemporaryDirectory(prefix="tickwork-measure-") as directory:
        if args.kind == "heartbeat":
            heartbeat(args, directory)
        elif args.kind == "sleepers":
            many(args, directory, "*/5 * * * * *", 5,
                 'os.execute("sleep 2")\n', 500)
        elif args.kind == "ledger":
            ledger(args, directory)
        else:
            many(args, directory, "* * * * * *", 1, "", 100)
    return 0


if __name__ == "__main__":
    sys.exit(main())
