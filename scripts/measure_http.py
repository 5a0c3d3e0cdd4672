#!/usr/bin/env python3
"""Measures the HTTP endpoint, on loopback only, with the built binary.

  scrape: a scheduler of --jobs (100,000) jobs that do not run during the
      measurement; --scrapes (5) scrapes of /metrics and of /api/jobs, each
      timed from the request to the last byte (median and worst).
  lateness: --every-second (20,000) jobs due every second, each run's start
      after its due second read from its "Starting job" line, for
      --seconds (60) seconds without --http and with --http scraped once a
      second, over --rounds (1) rounds in the order ABBA (so that a drift of
      the machine's load falls on both sides alike); the median and 99th
      percentile of each round, the ratio of each pair, and the pooled
      figures of all rounds of each kind.

  --cpus LIST pins the scheduler (taskset -c LIST) and --scraper-cpus LIST
  this script, which does the scraping, to the given cores.

  scripts/measure_http.py [scrape|lateness|both] [--binary build/tickwork]
      [--cpus 5,6] [--scraper-cpus 6]
"""
import argparse
import calendar
import json
import os
import re
import signal
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

LINE = re.compile(r"^\[(\d\d:\d\d:\d\d)\.(\d{3})\] DEBUG Starting job '")
SERVING = re.compile(r"Serving metrics and status on (http://127\.0\.0\.1:\d+/)")


def write_jobs(directory, count, cron_text):
    with open(os.path.join(directory, "job.lua"), "w") as f:
        f.write("")
    with open(os.path.join(directory, "jobs.json"), "w") as f:
        f.write('{"jobs": [\n')
        f.write(",\n".join(
            f'{{"name": "job-{i}", "cron": "{cron_text}", "script": "job.lua"}}'
            for i in range(count)))
        f.write("\n]}\n")


def start(args, directory, extra, console):
    out = open(console, "w")
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    return subprocess.Popen(
        [*pin, args.binary, "--no-color", "-l", "/dev/null", "--no-ledger",
         *extra],
        cwd=directory, stdout=out, stderr=subprocess.STDOUT,
        env=dict(os.environ, TZ="UTC"))


def wait_for_url(console, timeout=300):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(console, errors="replace") as f:
            match = SERVING.search(f.read())
        if match:
            return match.group(1)
        time.sleep(0.2)
    raise SystemExit("the scheduler did not start serving")


def fetch(url):
    began = time.monotonic()
    with urllib.request.urlopen(url, timeout=60) as reply:
        body = reply.read()
    return time.monotonic() - began, len(body)


def scrape(args):
    with tempfile.TemporaryDirectory(prefix="tickwork-http-") as directory:
        write_jobs(directory, args.jobs, "0 0 0 1 1 * 2099")
        console = os.path.join(directory, "console.txt")
        process = start(args, directory, ["--http", "127.0.0.1:0"],
                        console)
        try:
            url = wait_for_url(console)
            fetch(url + "ready")
            for path in ("metrics", "api/jobs"):
                times, size = [], 0
                for _ in range(args.scrapes):
                    seconds, size = fetch(url + path)
                    times.append(seconds)
                print(f"/{path} with {args.jobs} jobs: {size / 1e6:.1f} MB; "
                      f"median {statistics.median(times) * 1000:.0f} ms, "
                      f"worst {max(times) * 1000:.0f} ms of {args.scrapes}")
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=120)


def lateness_run(args, directory, served):
    console = os.path.join(directory, "console.txt")
    extra = ["--log-level", "debug"]
    if served:
        extra += ["--http", "127.0.0.1:0"]
    process = start(args, directory, extra, console)
    stop = threading.Event()
    scrapes = []
    try:
        if served:
            url = wait_for_url(console)

            def scraper():
                # Once a second on the second's grid, however long each
                # scrape takes.
                next_at = time.monotonic() + 1.0
                while not stop.wait(max(next_at - time.monotonic(), 0.0)):
                    scrapes.append(fetch(url + "metrics")[0])
                    next_at += 1.0
            thread = threading.Thread(target=scraper)
            thread.start()
        time.sleep(args.seconds + 5)
    finally:
        stop.set()
        if served:
            thread.join()
        cpu = thread_cpu(process.pid)
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=120)
    late = {}
    with open(console, errors="replace") as f:
        for line in f:
            match = LINE.match(line)
            if match:
                second = match.group(1)
                late.setdefault(second, []).append(int(match.group(2)))
    # Leave out the start-up and the first and last seconds.
    seconds = sorted(late)[3:-1][:args.seconds]
    values = sorted(ms for s in seconds for ms in late[s])
    return values, len(seconds), scrapes, cpu


def thread_cpu(pid):
    """CPU seconds of each of the process's threads, summed by name."""
    ticks = os.sysconf("SC_CLK_TCK")
    by_name = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return by_name
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        seconds = (int(fields[11]) + int(fields[12])) / ticks
        by_name[name] = by_name.get(name, 0.0) + seconds
    return by_name


def quantile(values, q):
    return values[max(int(len(values) * q) - 1, 0)]


def lateness(args):
    pooled = {False: [], True: []}
    pairs = []
    for round_ in range(args.rounds):
        order = (False, True) if round_ % 2 == 0 else (True, False)
        figures = {}
        for served in order:
            with tempfile.TemporaryDirectory(prefix="tickwork-http-") as d:
                write_jobs(d, args.every_second, "* * * * * *")
                load = os.getloadavg()[0]
                values, seconds, scrapes, cpu = lateness_run(args, d,
                                                             served)
            pooled[served] += values
            p50, p99 = quantile(values, 0.5), quantile(values, 0.99)
            figures[served] = (p50, p99)
            what = ("with --http, scraped once a second" if served
                    else "without --http")
            extra = (f"; {len(scrapes)} scrapes, median "
                     f"{statistics.median(scrapes) * 1000:.0f} ms"
                     if scrapes else "")
            print(f"round {round_ + 1}: {args.every_second} every-second jobs "
                  f"{what}: {len(values)} runs in {seconds} s; start lateness "
                  f"median {p50} ms, p99 {p99} ms{extra}; load {load:.1f}; "
                  f"CPU s by thread: "
                  f"{', '.join(f'{k} {v:.1f}' for k, v in sorted(cpu.items()))}",
                  flush=True)
        ratio = figures[True][1] / max(figures[False][1], 1)
        pairs.append(ratio)
        print(f"round {round_ + 1}: p99 ratio (with / without) {ratio:.2f}; "
              f"median ratio {figures[True][0] / max(figures[False][0], 1):.2f}",
              flush=True)
    with_http = sorted(pooled[True])
    without = sorted(pooled[False])
    print(f"pooled over {args.rounds} round(s): without --http median "
          f"{quantile(without, 0.5)} ms, p99 {quantile(without, 0.99)} ms; "
          f"with median {quantile(with_http, 0.5)} ms, p99 "
          f"{quantile(with_http, 0.99)} ms; p99 ratio "
          f"{quantile(with_http, 0.99) / max(quantile(without, 0.99), 1):.2f}; "
          f"per-round p99 ratios {', '.join(f'{r:.2f}' for r in pairs)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", nargs="?", default="both",
                        choices=["scrape", "lateness", "both"])
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "tickwork"))
    parser.add_argument("--jobs", type=int, default=100_000)
    parser.add_argument("--scrapes", type=int, default=5)
    parser.add_argument("--every-second", type=int, default=20_000)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--cpus", help="pin the scheduler to these cores")
    parser.add_argument("--scraper-cpus",
                        help="pin this script (the scraper) to these cores")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.scraper_cpus:
        os.sched_setaffinity(0, {int(c) for c in args.scraper_cpus.split(",")})
    if args.what in ("scrape", "both"):
        scrape(args)
    if args.what in ("lateness", "both"):
        lateness(args)


if __name__ == "__main__":
    main()
