#!/usr/bin/env python3
"""Runs tickwork in scheduler mode on generated every-second jobs and reports
how it kept time: runs against seconds, start delays, memory, CPU time, and
whether the kept log generations are whole with gap-free run counters.

  scripts/soak.py --jobs 1 --seconds 120
  scripts/soak.py --jobs 1000 --seconds 1800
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

LINE = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:(\d\d)\.(\d{3})) \[(TRACE|DEBUG|INFO |WARN |ERROR)\] (.*)$")


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(parts[11]) + int(parts[12])) / ticks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--idle-seconds", type=int, default=20,
                        help="afterwards, measure CPU time with no job due")
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(__file__), "..", "build", "tickwork"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    work = tempfile.mkdtemp(prefix="tickwork-soak-")
    with open(os.path.join(work, "count.lua"), "w") as f:
        f.write("counters = counters or {}\n"
                "counters[cron.name] = (counters[cron.name] or 0) + 1\n"
                "print('run', counters[cron.name])\n")
    entries = ",\n".join(
        f'{{"name": "job{i}", "cron": "* * * * * *", "script": "count.lua"}}'
        for i in range(args.jobs))
    with open(os.path.join(work, "jobs.json"), "w") as f:
        f.write('{"jobs": [\n' + entries + "\n]}\n")

    console = open(os.path.join(work, "console.txt"), "w")
    launched = time.time()
    process = subprocess.Popen([binary, "--no-color"], cwd=work,
                               stdout=console, stderr=subprocess.STDOUT)
    time.sleep(2)
    start_rss = proc_status(process.pid)["VmRSS"]
    started = time.time()
    # Memory through the run, not only at its ends, so that growth shows.
    samples = []
    interval = max(1, args.seconds // 10)
    while time.time() - started < args.seconds:
        time.sleep(min(interval, max(0, args.seconds - (time.time() - started))))
        samples.append(proc_status(process.pid)["VmRSS"])
    end_rss = proc_status(process.pid)["VmRSS"]
    busy_cpu = cpu_seconds(process.pid)
    elapsed = time.time() - started

    idle_cpu = None
    if args.idle_seconds > 0:
        # Disable every job by reloading an empty file is not reachable from
        # outside; measure a separate idle instance instead.
        idle_dir = tempfile.mkdtemp(prefix="tickwork-idle-")
        with open(os.path.join(idle_dir, "jobs.json"), "w") as f:
            f.write('{"jobs": [{"name": "yearly", "cron": "0 0 0 1 1 *",'
                    ' "script": "none.lua"}]}\n')
        idle = subprocess.Popen([binary, "--no-color"], cwd=idle_dir,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(1)
        before = cpu_seconds(idle.pid)
        time.sleep(args.idle_seconds)
        idle_cpu = cpu_seconds(idle.pid) - before
        idle_rss = proc_status(idle.pid)["VmRSS"]
        idle.send_signal(signal.SIGTERM)
        idle.wait(timeout=10)

    process.send_signal(signal.SIGTERM)
    lifetime = time.time() - launched
    status = process.wait(timeout=60)
    console.close()

    # The console saw every run of the whole soak, not only the kept log.
    finished = failed = job0_runs = 0
    with open(os.path.join(work, "console.txt"), encoding="utf-8",
              errors="replace") as f:
        for line in f:
            if "' finished in " in line:
                finished += 1
                if "Job 'job0' finished" in line:
                    job0_runs += 1
            elif "' failed: " in line:
                failed += 1

    logs = os.path.join(work, "logs")
    generations = sorted(
        (n for n in os.listdir(logs) if n.startswith("tickwork.log")),
        key=lambda n: -int(n.rsplit(".", 1)[1]) if n[-1].isdigit() else 0)
    broken = 0
    warnings = []
    starts = {}
    counters = {}
    gaps = 0
    for name in generations:
        with open(os.path.join(logs, name), encoding="utf-8",
                  errors="replace") as f:
            for line in f:
                if not line.endswith("\n"):
                    broken += 1
                    continue
                m = LINE.match(line.rstrip("\n"))
                if not m:
                    broken += 1
                    continue
                stamp, sec, ms, badge, message = m.groups()
                if badge.strip() in ("WARN", "ERROR"):
                    warnings.append(message)
                j = re.match(r"Starting job '(job\d+)'", message)
                if j:
                    starts.setdefault(j.group(1), []).append(
                        (stamp[:19], int(ms)))
                c = re.match(r"\[(job\d+)\] run\t(\d+)$", message)
                if c:
                    job, value = c.group(1), int(c.group(2))
                    if job in counters and value != counters[job] + 1:
                        gaps += 1
                    counters[job] = value

    # The first job of each pass shows how late the pass began after its
    # second; later jobs of the pass wait for the ones before them.
    first = starts.get("job0", [])
    delays = [ms for _, ms in first]
    seconds_in_log = len({s for s, _ in first})
    if first:
        t0 = time.mktime(time.strptime(first[0][0], "%Y-%m-%d %H:%M:%S"))
        t1 = time.mktime(time.strptime(first[-1][0], "%Y-%m-%d %H:%M:%S"))
        span = int(t1 - t0) + 1
    else:
        span = 0
    print(f"work dir: {work}")
    print(f"jobs: {args.jobs}, measured for {elapsed:.0f} s, exit status {status}")
    print(f"log generations kept: {len(generations)}, broken lines: {broken}")
    print(f"job0 runs in the kept log: {len(first)} over {span} seconds "
          f"({seconds_in_log} distinct seconds)")
    if delays:
        print(f"start delay of the first job in a pass, ms: median "
              f"{statistics.median(delays)}, max {max(delays)}")
    print(f"counter gaps within the kept log: {gaps}")
    print(f"whole run, from the console: {finished} runs finished, "
          f"{failed} failed; job0 ran {job0_runs} times in the "
          f"{lifetime:.0f} s the process lived")
    print(f"memory (VmRSS): 2 s after start {start_rss}, at the end {end_rss}")
    print("memory samples every %d s: %s" % (interval, ", ".join(
        v.replace(" kB", "") for v in samples)) + " kB")
    print(f"CPU time while busy: {busy_cpu:.2f} s over {elapsed:.0f} s")
    if idle_cpu is not None:
        print(f"idle instance: CPU {idle_cpu:.3f} s over {args.idle_seconds} s, "
              f"VmRSS {idle_rss}")
    print(f"warnings/errors logged: {len(warnings)}")
    for w in warnings[:5]:
        print("  " + w)
    return 0 if status == 0 and broken == 0 and gaps == 0 and failed == 0 \
        else 1


if __name__ == "__main__":
    sys.exit(main())
